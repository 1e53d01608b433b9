// PDFs are read in a process of their own: the platform's ChildProcess,
// which runs a program and owns it, and the helper orvinta-pdf-text with its
// limits, against the same reader run in this process.
#include "base/text.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "services/embedder.h"
#include "services/model_contract.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "support/hostile_pdf.h"
#include "support/pdf_in_process.h"
#include "support/testing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QPdfWriter>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using Result = platform::ChildProcess::Result;
using End = Result::End;
Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

using Clock = platform::ChildProcess::Clock;

const QString PDF_READER = QStringLiteral("orvinta-pdf-text");

// A file opened for reading, to be a child's standard input.
FileDescriptor open_input(const QString &path)
{
    FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        qFatal("cannot open a test input");
    return file;
}

// How `program` ends and what it writes, given `input` and the limits.
Result run(const QString &program, const QStringList &arguments, const QString &input, qsizetype limit,
           std::chrono::milliseconds patience)
{
    const FileDescriptor file = open_input(input);
    platform::ChildProcess child(program, arguments, file.get());
    return child.run_to_end(limit, Clock::now() + patience);
}

// What a shell script writes, run with the reader's path as $0 and `path`
// as $1; none unless it exits with 0.
std::optional<QByteArray> reader_script(const QString &script, const QString &path, std::chrono::milliseconds patience)
{
    const Result result =
        run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, platform::helper_program(PDF_READER), path},
            QStringLiteral("/dev/null"), 100, patience);
    if (!result.succeeded())
        return std::nullopt;
    return result.output;
}

// The text of the PDF `pdf` as the scanner gives it with the reader
// `reader`, or the text of the error it fails with.
struct Extraction
{
    std::optional<QString> text;
    QString error;
};
Extraction extract_with(const QString &reader, const QByteArray &pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.pdf"));
    write_file(path, pdf);
    Extraction extraction;
    extraction.error = error_text([&] { extraction.text = FileScanner(reader).extract_text(path); });
    if (!extraction.error.isEmpty())
        extraction.error.remove(0, path.size() + 2); // "path: "
    return extraction;
}

// Lines of about 60 characters, numbered, so that every line of a page is
// its own.
QList<QByteArray> numbered_lines(int count)
{
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i)
        lines << QByteArray("line ") + QByteArray::number(i) + " of a page of a long reference manual, in words";
    return lines;
}

// Characters other than white space, as the reader counts them.
qsizetype non_blank_code_points(const QString &text)
{
    qsizetype count = 0;
    for (const QChar c : text)
        count += c.isSpace() ? 0 : 1;
    return count;
}

// Pages drawn by Qt's PDF writer, each with its lines of text.
QByteArray written_by_qt(const QList<QStringList> &pages)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qt.pdf"));
    {
        QPdfWriter writer(path);
        QPainter painter(&writer);
        for (qsizetype i = 0; i < pages.size(); ++i) {
            if (i > 0)
                writer.newPage();
            for (qsizetype line = 0; line < pages.at(i).size(); ++line)
                painter.drawText(QPointF(200, 400 + 300 * line), pages.at(i).at(line));
        }
    }
    return read_file(path);
}

// Whether a process runs `sleep` with this argument.
bool sleeping_with(const QByteArray &argument)
{
    const QByteArray wanted = QByteArray("sleep") + '\0' + argument + '\0';
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        if (entry.toInt() > 0 && read_file(QStringLiteral("/proc/%1/cmdline").arg(entry)).endsWith(wanted))
            return true;
    }
    return false;
}

// Whether process `pid` runs: an orphan that ended may stay a zombie when
// whoever adopted it does not wait for it.
bool running(int pid)
{
    const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end_of_name = stat.lastIndexOf(')');
    return end_of_name > 0 && !QByteArray("ZX").contains(stat.mid(end_of_name + 2, 1));
}

} // namespace

class TestPdfReader : public QObject
{
    Q_OBJECT

private slots:
    void child_tells_how_it_ended_data();
    void child_tells_how_it_ended();
    void program_that_cannot_start_fails();
    void child_is_killed_when_its_owner_goes();
    void child_is_killed_at_once_when_stopped_data();
    void child_is_killed_at_once_when_stopped();
    void reader_gives_the_text_it_gives_in_this_process_data();
    void reader_gives_the_text_it_gives_in_this_process();
    void reader_limits_end_it_data();
    void reader_limits_end_it();
    void reader_refuses_a_parent_that_is_not_its_own();
    void reader_dies_with_its_parent();
    void reader_stops_at_the_text_the_model_uses_data();
    void reader_stops_at_the_text_the_model_uses();
    void reader_that_gives_up_makes_the_pdf_unreadable_data();
    void reader_that_gives_up_makes_the_pdf_unreadable();
    void child_whose_end_is_lost_has_not_succeeded();
};

void TestPdfReader::child_tells_how_it_ended_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("limit");
    QTest::addColumn<End>("end");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("output");
    // The input file holds "input ".
    QTest::addRow("exit 0: its output, after reading the input file")
        << "cat; printf end" << 100 << End::Exited << 0 << QByteArray("input end");
    QTest::addRow("much output through the pipe")
        << "head -c 300000 /dev/zero" << 300000 << End::Exited << 0 << QByteArray(300000, '\0');
    QTest::addRow("another exit status") << "printf partial; exit 3" << 100 << End::Exited << 3
                                         << QByteArray("partial");
    QTest::addRow("killed by a signal, as a crash")
        << "printf partial; kill -SEGV $$" << 100 << End::Signalled << SIGSEGV << QByteArray("partial");
    QTest::addRow("killed at the CPU limit") << "kill -XCPU $$" << 100 << End::Signalled << SIGXCPU << QByteArray();
    QTest::addRow("output over the limit")
        << "head -c 4097 /dev/zero" << 4096 << End::OutputTooLong << 0 << QByteArray();
    QTest::addRow("still running at the deadline") << "exec sleep 30" << 100 << End::TimedOut << 0 << QByteArray();
    QTest::addRow("output closed, still running at the deadline")
        << "exec sleep 30 >&-" << 100 << End::TimedOut << 0 << QByteArray();
    // Descriptors this process opened without close-on-exec stay here. The
    // shell's own list is taken while it holds nothing else: in a pipeline or
    // behind a redirection the shell keeps a descriptor of its own open.
    QTest::addRow("no descriptor but the three standard ones")
        << "exec 2>/dev/null; ls /proc/$$/fd" << 100 << End::Exited << 0 << QByteArray("0\n1\n2\n");
}

void TestPdfReader::child_tells_how_it_ended()
{
    QFETCH(QString, script);
    QFETCH(int, limit);
    QFETCH(End, end);
    QFETCH(int, code);
    QFETCH(QByteArray, output);
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("input"));
    write_file(input, "input ");
    const FileDescriptor inheritable(::open("/dev/null", O_RDONLY));

    QElapsedTimer timer;
    timer.start();
    const Result result =
        run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, input, limit, std::chrono::milliseconds(1000));
    QCOMPARE(result.end, end);
    QCOMPARE(result.code, code);
    if (end == End::Exited || end == End::Signalled)
        QCOMPARE(result.output, output);
    QCOMPARE(result.succeeded(), end == End::Exited && code == 0);
    QVERIFY2(timer.elapsed() < 10000, "the child was not stopped at its deadline");
}

void TestPdfReader::program_that_cannot_start_fails()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no-such-program"));
    const FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const QString text = error_text([&] { platform::ChildProcess child(missing, {}, input.get()); });
    QVERIFY2(text.startsWith(missing + QStringLiteral(": ")), qPrintable(text));
    // The scanner skips each PDF with that reason.
    QCOMPARE(extract_with(missing, pdf_with_pages(1, "words")).error, text);
}

void TestPdfReader::child_is_killed_when_its_owner_goes()
{
    const FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        platform::ChildProcess child(QStringLiteral("/bin/sh"),
                                     {QStringLiteral("-c"), QStringLiteral("exec sleep 31.25")}, input.get());
        QTRY_VERIFY(sleeping_with("31.25"));
    }
    QVERIFY2(!sleeping_with("31.25"), "the child outlived its owner");
}

void TestPdfReader::child_is_killed_at_once_when_stopped_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("stop_after_ms");
    QTest::addRow("writing nothing") << "exec sleep 31.5" << 300;
    QTest::addRow("its output closed") << "exec sleep 31.5 >&-" << 300;
    QTest::addRow("writing a line now and then") << "while echo line; do sleep 0.01; done" << 300;
    QTest::addRow("a stop requested before it runs") << "exec sleep 31.5" << 0;
}

// A stop ends the child at once, whatever it is doing, long before its
// deadline.
void TestPdfReader::child_is_killed_at_once_when_stopped()
{
    QFETCH(QString, script);
    QFETCH(int, stop_after_ms);
    const FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::ChildProcess child(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, input.get());
    std::stop_source stop;
    if (stop_after_ms == 0)
        stop.request_stop();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
        stop.request_stop();
    });
    QElapsedTimer timer;
    timer.start();
    const Result result =
        child.run_to_end(qsizetype(1) << 20, Clock::now() + std::chrono::seconds(30), stop.get_token());
    stopper.join();
    QCOMPARE(result.end, End::Stopped);
    QVERIFY2(timer.elapsed() < 5000, "the child was not stopped at once");
    QVERIFY2(!sleeping_with("31.5"), "the child outlived the stop");
}

void TestPdfReader::reader_gives_the_text_it_gives_in_this_process_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addRow("Qt's writer, lines and accents")
        << written_by_qt({{QStringLiteral("Caf\u00e9 cr\u00e8me \u20ac 5"), QStringLiteral("second line")},
                          {},
                          {QStringLiteral("third page")}});
    QTest::addRow("Qt's writer, empty pages") << written_by_qt({{}, {}, {}});
    QTest::addRow("many pages, more text than a pipe holds")
        << pdf_with_pages(5000, "a few words on every page of a long document");
    QTest::addRow("forms inside forms") << pdf_with_nested_forms(6, "nested");
    QTest::addRow("no PDF") << QByteArray("this is no PDF\n");
    QTest::addRow("damaged") << QByteArray("%PDF-1.7\n\x01\x02garbage\n%%EOF\n");
}

// Moving the reader into a process of its own changes no text.
void TestPdfReader::reader_gives_the_text_it_gives_in_this_process()
{
    QFETCH(QByteArray, pdf);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.pdf"));
    write_file(path, pdf);
    const std::optional<QString> here = read_pdf_in_this_process(path);
    QCOMPARE(FileScanner().extract_text(path), here);
    if (here)
        QVERIFY(here->endsWith(QLatin1Char('\n')));
}

void TestPdfReader::reader_limits_end_it_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<QString>("cpu_seconds");
    QTest::addColumn<QString>("memory_mib");
    QTest::addColumn<QStringList>("statuses");
    // Exit statuses as the shell reports them: 128 + the signal's number.
    const QStringList xcpu{QString::number(128 + SIGXCPU)};
    // clang-format off
    QTest::addRow("ordinary PDF within the limits") << pdf_with_pages(3, "ordinary") << "10" << "1024"
                                                    << QStringList{QStringLiteral("0")};
    // The reader would take many minutes over it.
    QTest::addRow("processor time") << pdf_with_inflating_content(40 << 20, "words words") << "1" << "1024"
                                    << xcpu;
    // clang-format on
    // Forms 16 levels deep make the reader take hundreds of MiB (and most of
    // a minute): an allocation fails, which the reader reports (status 3)
    // or dies of.
    QStringList out_of_memory{QStringLiteral("3"), QString::number(128 + SIGABRT)};
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator reports it itself and exits with its own
    // status, 1.
    out_of_memory << QStringLiteral("1");
#endif
    // clang-format off
    QTest::addRow("memory") << pdf_with_nested_forms(16, "words") << "60" << "32" << out_of_memory;
    // clang-format on
}

// The helper limits itself before it reads.
void TestPdfReader::reader_limits_end_it()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QString, cpu_seconds);
    QFETCH(QString, memory_mib);
    QFETCH(QStringList, statuses);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.pdf"));
    write_file(path, pdf);
    const std::optional<QByteArray> output = reader_script(
        QStringLiteral("\"$0\" %1 %2 1048576 $$ <\"$1\" >/dev/null; echo $?").arg(cpu_seconds, memory_mib), path,
        std::chrono::minutes(5));
    QVERIFY(output);
    QVERIFY2(statuses.contains(QString::fromLatin1(output->trimmed())), output->constData());
}

void TestPdfReader::reader_refuses_a_parent_that_is_not_its_own()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.pdf"));
    write_file(path, pdf_with_pages(3, "ordinary"));
    const QStringList limits{QStringLiteral("10"), QStringLiteral("1024"), QStringLiteral("1048576")};
    const QString reader = platform::helper_program(PDF_READER);
    QVERIFY(
        run(reader, limits + QStringList{QString::number(::getpid())}, path, 100, std::chrono::minutes(1)).succeeded());
    const Result refused =
        run(reader, limits + QStringList{QString::number(::getppid())}, path, 100, std::chrono::minutes(1));
    QCOMPARE(refused.end, End::Exited);
    QCOMPARE(refused.code, 1);
}

// The reader is killed when the process that started it ends, however busy
// it is: a shell starts it on a PDF that would take minutes, then ends.
void TestPdfReader::reader_dies_with_its_parent()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slow.pdf"));
    write_file(path, pdf_with_inflating_content(40 << 20, "words words"));
    // The shell tells the reader's process number, then whether it still
    // runs a second later, and ends a second after that.
    const QString script = QStringLiteral("\"$0\" 60 1024 1048576 $$ <\"$1\" >/dev/null & echo $!; "
                                          "sleep 1; kill -0 $! && echo running; exec sleep 1");
    const std::optional<QByteArray> output = reader_script(script, path, std::chrono::seconds(30));
    QVERIFY(output);
    const QList<QByteArray> lines = output->trimmed().split('\n');
    QCOMPARE(lines.value(1), QByteArray("running"));
    const int reader = lines.value(0).toInt();
    QVERIFY(reader > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!running(reader), "the reader outlived its parent", 10000);
}

void TestPdfReader::reader_stops_at_the_text_the_model_uses_data()
{
    QTest::addColumn<qint64>("long_token");
    QTest::addColumn<double>("length");
    QTest::addColumn<qint64>("slow_page_bytes");
    QTest::addColumn<bool>("cut");
    // The model's longest token (0: the fixture's own), and the document's
    // length in multiples of the text the model uses.
    QTest::addRow("shorter than what the model uses: the whole text") << qint64(0) << 0.6 << qint64(0) << false;
    QTest::addRow("longer: cut") << qint64(0) << 3.0 << qint64(0) << true;
    // A page that would keep the reader for minutes, beyond the cut: never
    // read, so the document is not given up at the processor time limit.
    QTest::addRow("longer, then a page that takes minutes") << qint64(0) << 3.0 << (qint64(40) << 20) << true;
    // A vocabulary with a longer token makes the model use more of a text,
    // and the reader read further.
    QTest::addRow("a model with a longer token") << qint64(40) << 3.0 << qint64(0) << true;
}

// A long manual is read only to the page that gives the text the model can
// use, as the embedder says: its vector and its stored beginning are those
// of its whole text.
void TestPdfReader::reader_stops_at_the_text_the_model_uses()
{
    QFETCH(qint64, long_token);
    QFETCH(double, length);
    QFETCH(qint64, slow_page_bytes);
    QFETCH(bool, cut);
    QTemporaryDir dir;
    QString model_dir = fixture_model_dir();
    if (long_token > 0) {
        model_dir = dir.filePath(QStringLiteral("model"));
        install_model_with_a_long_token(model_dir, long_token);
    }
    const Embedder embedder(model_dir);
    const qsizetype needed = embedder.text_code_points_used();
    // 2,048 tokens of the longest kind, four times over.
    if (long_token > 0)
        QCOMPARE(needed, qsizetype(model_contract::MAX_TOKENS) * long_token * 4);

    const QList<QByteArray> lines = numbered_lines(85);
    const QString page_path = dir.filePath(QStringLiteral("page.pdf"));
    write_file(page_path, pdf_with_text_pages(1, lines));
    const QString one_page = read_pdf_in_this_process(page_path).value();
    const int pages = int(std::ceil(length * double(needed) / double(non_blank_code_points(one_page))));
    const QString path = dir.filePath(QStringLiteral("manual.pdf"));
    write_file(path, pdf_with_text_pages(pages, lines, slow_page_bytes));
    // The whole text, as the reader gives it in this process (the slow page
    // left out, which this process would read for minutes).
    const QString whole_path = dir.filePath(QStringLiteral("whole.pdf"));
    write_file(whole_path, pdf_with_text_pages(pages, lines));
    const QString whole = read_pdf_in_this_process(whole_path).value();
    const QString page = whole.left(whole.size() / pages);
    QVERIFY(page.contains(QLatin1String("line 84 of a page")));

    const FileScanner scanner;
    const QString text = scanner.extract_document(path, needed).value().whole();
    if (cut) {
        QVERIFY(text.size() < whole.size());
        QVERIFY(whole.startsWith(text));
        QVERIFY(text.endsWith(page));
        // It ends at the page that brought it to what the model uses.
        QVERIFY(non_blank_code_points(text) >= needed);
        QVERIFY(non_blank_code_points(text.chopped(page.size())) < needed);
    } else {
        QCOMPARE(text, whole);
    }

    // What indexing keeps of it: the model's vector and the stored text.
    QCOMPARE(embedder.embed(text, false), embedder.embed(whole, false));
    QCOMPARE(first_code_points(text, DocumentStorage::STORED_TEXT_CODE_POINTS),
             first_code_points(whole, DocumentStorage::STORED_TEXT_CODE_POINTS));
}

void TestPdfReader::reader_that_gives_up_makes_the_pdf_unreadable_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QString>("error");
    const std::optional<QString> none;
    QTest::addRow("reads the document") << "printf 'page\\n'" << std::optional<QString>(QStringLiteral("page\n"))
                                        << QString();
    // A damaged PDF has no text, and is no fault to report.
    QTest::addRow("cannot be read") << "printf partial; exit 1" << none << QString();
    QTest::addRow("processor time") << "printf partial; kill -XCPU $$" << none
                                    << "the PDF reader used up its 10 s of processor time";
    QTest::addRow("memory") << "exit 3" << none << "the PDF reader needed more than its 1024 MiB of memory";
    QTest::addRow("crash") << "kill -SEGV $$" << none
                           << QStringLiteral("the PDF reader ended with signal %1 (%2)")
                                  .arg(QString::number(SIGSEGV), QString::fromLocal8Bit(::strsignal(SIGSEGV)));
    QTest::addRow("wrong command line") << "exit 2" << none << "the PDF reader failed with exit status 2";
    QTest::addRow("text past the guard") << "head -c 67108865 /dev/zero" << none
                                         << "the PDF reader gave more than 64 MiB of text";
}

// The scanner's side of a reader that gives a PDF up: the file is one that
// cannot be read, with the reason for the report of the skipped file. A
// stand-in reader ends each way.
void TestPdfReader::reader_that_gives_up_makes_the_pdf_unreadable()
{
    QFETCH(QString, script);
    QFETCH(std::optional<QString>, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString reader = dir.filePath(QStringLiteral("reader"));
    write_file(reader, "#!/bin/sh\n" + script.toUtf8() + "\n");
    QVERIFY(QFile::setPermissions(reader, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const Extraction extraction = extract_with(reader, pdf_with_pages(1, "words"));
    QCOMPARE(extraction.error, error);
    QCOMPARE(extraction.text, text);
}

// A child whose end cannot be learnt (reaped by someone else: here by the
// system, as SIGCHLD is ignored) has not succeeded, whatever it wrote: its
// output may be cut short. The scanner skips its PDF with that reason
// rather than index what it wrote.
void TestPdfReader::child_whose_end_is_lost_has_not_succeeded()
{
    QTemporaryDir dir;
    const QString reader = dir.filePath(QStringLiteral("reader"));
    write_file(reader, "#!/bin/sh\nprintf 'page'\n");
    QVERIFY(QFile::setPermissions(reader, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved = {};
    QCOMPARE(::sigaction(SIGCHLD, &ignore, &saved), 0);
    const auto restore = qScopeGuard([&] { ::sigaction(SIGCHLD, &saved, nullptr); });

    const Result result = run(reader, {}, QStringLiteral("/dev/null"), 100, std::chrono::milliseconds(10000));
    QCOMPARE(result.end, End::Lost);
    QVERIFY(!result.succeeded());
    QCOMPARE(result.output, QByteArray("page"));
    const Extraction extraction = extract_with(reader, pdf_with_pages(1, "words"));
    QCOMPARE(extraction.error, QStringLiteral("the PDF reader's result could not be read"));
    QCOMPARE(extraction.text, std::optional<QString>());
}

QTEST_MAIN(TestPdfReader)
#include "test_pdf_reader.moc"
