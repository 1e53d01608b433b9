// The platform's file operations that list a directory and ask for free
// space: when the system refuses, the failure names the path as it was given,
// a name that is not UTF-8 with its own bytes, and gives the system's reason;
// nothing is made up in its place.
#include "base/file_name.h"
#include "platform/files.h"
#include "support/testing.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

namespace {

using Operation = void (*)(const QString &path);

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestFiles : public QObject
{
    Q_OBJECT

private slots:
    void failure_names_the_path_and_the_reason_data();
    void failure_names_the_path_and_the_reason();
};

void TestFiles::failure_names_the_path_and_the_reason_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("a_file_there");
    QTest::addColumn<int>("error");
    const Operation names_in = [](const QString &path) { platform::names_in(path); };
    const Operation free_space = [](const QString &path) { platform::free_space(path); };
    QTest::addRow("names_in, nothing there") << names_in << QByteArray("missing") << false << ENOENT;
    QTest::addRow("names_in, a file there") << names_in << QByteArray("file") << true << ENOTDIR;
    QTest::addRow("names_in, a name that is not UTF-8") << names_in << QByteArray("caf\xe9") << false << ENOENT;
    QTest::addRow("free_space, nothing there") << free_space << QByteArray("missing") << false << ENOENT;
    QTest::addRow("free_space, a name that is not UTF-8") << free_space << QByteArray("caf\xe9") << false << ENOENT;
}

void TestFiles::failure_names_the_path_and_the_reason()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, name);
    QFETCH(bool, a_file_there);
    QFETCH(int, error);
    QTemporaryDir dir;
    const QString path = dir.path() + QLatin1Char('/') + decode_file_name(name);
    if (a_file_there)
        write_file(path, "not a directory");

    const QString text = error_text([&] { operation(path); });

    QCOMPARE(text, path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"
