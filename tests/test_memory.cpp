// How the process gives memory back: blocks of a mebibyte or more are
// mapped on their own however large the blocks freed before them were.
#include "platform/memory.h"

#include <QtTest>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

class TestMemory : public QObject
{
    Q_OBJECT

private slots:
    void large_blocks_stay_mapped_alone();
};

#if defined(__GLIBC__)
namespace {

constexpr std::size_t MIB = 1 << 20;

// Whether a block of `bytes` is mapped on its own rather than taken from a
// heap: glibc counts the bytes of such blocks apart.
bool mapped_alone(std::size_t bytes)
{
    const std::size_t before = mallinfo2().hblkhd;
    void *volatile block = std::malloc(bytes);
    const std::size_t after = mallinfo2().hblkhd;
    std::free(block);
    return after >= before + bytes;
}

} // namespace
#endif

void TestMemory::large_blocks_stay_mapped_alone()
{
#if !defined(__GLIBC__)
    QSKIP("only glibc raises its threshold by itself");
#else
    if (!mapped_alone(64 * MIB))
        QSKIP("the allocator is not glibc's own (a sanitizer's)");
    platform::map_large_blocks_alone();
    // Freeing a mapped block of 8 MiB would raise glibc's threshold to it,
    // and the blocks below it would come from a heap from then on.
    void *volatile large = std::malloc(8 * MIB);
    std::free(large);
    QVERIFY(mapped_alone(MIB));
    QVERIFY(mapped_alone(2 * MIB));
#endif
}

QTEST_GUILESS_MAIN(TestMemory)
#include "test_memory.moc"
