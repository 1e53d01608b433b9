// orvinta-pdf-text: the text of the PDF document open as standard input,
// written to standard output, one LF after each page (pdf_text.h).
//
//   orvinta-pdf-text CPU_SECONDS MEMORY_MIB TEXT_CODE_POINTS PARENT_PID
//
// Orvinta reads every PDF through this program (services/pdf_reader.cpp), so a
// document that crashes the reader, keeps it busy or makes it eat memory
// takes only this process down. Before it reads anything the program limits
// itself to CPU_SECONDS of processor time and MEMORY_MIB of data memory
// beyond what it holds at its start, writes no core file, and on Linux ends
// with PARENT_PID, its parent. It stops after the page that brings the text
// to TEXT_CODE_POINTS characters other than white space: only the beginning
// of a text is ever used (the caller says how much), and the rest of a long
// manual would cost seconds of reading for nothing. Exit status 0: the document was read, to
// its end or to that page; 1: it cannot be read; 2: a wrong command line;
// 3: it needed more memory than MEMORY_MIB.
#include "pdf_text/pdf_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

constexpr int CANNOT_BE_READ = 1;
constexpr int WRONG_COMMAND_LINE = 2;
constexpr int OUT_OF_MEMORY = 3;

bool parse_number(const char *text, long long &value)
{
    errno = 0;
    char *end = nullptr;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0;
}

// Lowers both limits of `resource` to `value`, or to the hard limit this
// process was started with when that is lower still.
bool limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit current{};
    if (::getrlimit(resource, &current) != 0)
        return false;
    if (current.rlim_max != RLIM_INFINITY) {
        hard = std::min(hard, current.rlim_max);
        soft = std::min(soft, hard);
    }
    const rlimit limited{soft, hard};
    return ::setrlimit(resource, &limited) == 0;
}

// The data memory the process holds now (heap and private writable
// mappings), as the data limit counts it; 0 where the system does not say.
// A sanitizer's shadow memory is counted there already, so the limit leaves
// the reader the same room in every build.
rlim_t data_in_use()
{
    std::FILE *status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 0;
    rlim_t bytes = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "VmData: %llu kB", &kib) == 1) {
            bytes = rlim_t(kib) * 1024;
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

// Unicode white space, as the indexer counts a text blank (base/text.h):
// tab, line ends, the separators, no-break spaces, and U+001C to U+001F.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The characters of `text` (UTF-8, as the reader gives it) other than white
// space.
std::size_t non_blank_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(c))
            ++count;
        i += length;
    }
    return count;
}

} // namespace

int main(int argc, char *argv[])
{
    long long cpu_seconds = 0;
    long long memory_mib = 0;
    long long text_code_points = 0;
    long long parent = 0;
    if (argc != 5 || !parse_number(argv[1], cpu_seconds) || !parse_number(argv[2], memory_mib)
        || !parse_number(argv[3], text_code_points) || !parse_number(argv[4], parent)) {
        std::fprintf(stderr,
                     "usage: orvinta-pdf-text CPU_SECONDS MEMORY_MIB TEXT_CODE_POINTS PARENT_PID < document.pdf\n");
        return WRONG_COMMAND_LINE;
    }

#ifdef __linux__
    // Killed when the parent ends; a parent gone before this line has made
    // someone else the parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pid_t(parent))
        return CANNOT_BE_READ;
#endif
    // Past the soft CPU limit the system sends SIGXCPU, which ends the
    // process; a second later the hard limit kills it.
    const rlim_t seconds = rlim_t(cpu_seconds);
    if (!limit(RLIMIT_CORE, 0, 0) || !limit(RLIMIT_CPU, seconds, seconds + 1))
        return CANNOT_BE_READ;
    const rlim_t memory = data_in_use() + rlim_t(memory_mib) * 1024 * 1024;
    if (!limit(RLIMIT_DATA, memory, memory))
        return CANNOT_BE_READ;

    // The parent opened the document and checked that it is a regular file;
    // the reader opens it again by this name, which names the same file.
    struct stat status;
    if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode))
        return CANNOT_BE_READ;
    // Pages go out in large writes: a write per short page would wake the
    // parent once per page.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::size_t gathered = 0;
    bool read = false;
    try {
        read = pdf_text::read_pages("/dev/fd/0", [&](std::string_view page) {
            std::fwrite(page.data(), 1, page.size(), stdout);
            gathered += non_blank_code_points(page);
            return gathered < std::size_t(text_code_points);
        });
    } catch (const std::bad_alloc &) {
        return OUT_OF_MEMORY;
    }
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    return read && written ? 0 : CANNOT_BE_READ;
}
