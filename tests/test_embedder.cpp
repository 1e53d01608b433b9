#include "base/error.h"
#include "services/embedder.h"
#include "services/hf_tokenizer.h"
#include "support/testing.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

const QString QUERY_PREFIX = QStringLiteral("task: search result | query: ");
const QString DOC_PREFIX = QStringLiteral("title: none | text: ");
constexpr std::size_t FIXTURE_DIM = 8;
constexpr std::size_t MAX_TOKENS = 2048;

QString model_dir()
{
    return Embedder::get_model_dir();
}

// The tokenizer as the embedder configures it.
HfTokenizer configured_tokenizer(const QString &fixture = QStringLiteral("good"))
{
    HfTokenizer tokenizer(fixture_model_dir(fixture) + QStringLiteral("/tokenizer.json"));
    tokenizer.enable_padding(0, QStringLiteral("<pad>"));
    tokenizer.enable_truncation(MAX_TOKENS);
    return tokenizer;
}

// Token count of `text` with special tokens and without truncation.
std::size_t untruncated_length(const QString &text)
{
    static const HfTokenizer plain(fixture_model_dir() + QStringLiteral("/tokenizer.json"));
    return plain.encode(text).ids.size();
}

// What the fixture model gives for `prefixed_text`, computed without the
// Embedder: the whole text through the tokenizer and a session of our own,
// output 1 row 0.
std::vector<float> reference_embedding(const QString &prefixed_text, const QString &fixture = QStringLiteral("good"))
{
    auto encoding = configured_tokenizer(fixture).encode(prefixed_text);
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvinta-test");
    const QByteArray path = QFile::encodeName(fixture_model_dir(fixture) + QStringLiteral("/onnx/model_q4.onnx"));
    Ort::Session session(env, path.constData(), Ort::SessionOptions{});
    const std::array<std::int64_t, 2> shape{1, std::int64_t(encoding.ids.size())};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, encoding.ids.data(), encoding.ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, encoding.attention_mask.data(), encoding.attention_mask.size(),
                                               shape.data(), 2),
    };
    const std::array<const char *, 2> input_names{"input_ids", "attention_mask"};
    const std::array<const char *, 1> output_names{"sentence_embedding"};
    auto outputs = session.Run(Ort::RunOptions{}, input_names.data(), inputs.data(), 2, output_names.data(), 1);
    const float *row = outputs[0].GetTensorData<float>();
    return std::vector<float>(row, row + FIXTURE_DIM);
}

// The text of the error `action` throws; empty when it throws none.
QString error_of(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Ort::Exception &e) {
        return QString::fromUtf8(e.what());
    } catch (const Error &e) {
        return e.text();
    }
    return {};
}

QString repeated(const QString &word, int count)
{
    return word.repeated(count);
}

} // namespace

class TestEmbedder : public QObject
{
    Q_OBJECT

private slots:
    void embeds_the_prefixed_text_data();
    void embeds_the_prefixed_text();
    void only_the_first_2048_tokens_count_data();
    void only_the_first_2048_tokens_count();
    void a_word_across_the_cut_keeps_its_tokens_data();
    void a_word_across_the_cut_keeps_its_tokens();
    void external_weights_give_the_same_vectors();
    void get_model_dir_creates_only_the_data_directory();
    void get_model_dir_fails_when_a_file_blocks_the_data_directory();
    void construction_fails_with_the_library_error_data();
    void construction_fails_with_the_library_error();
    void failed_runs_leave_the_embedder_usable_data();
    void failed_runs_leave_the_embedder_usable();
    void embeds_on_several_threads_at_once();
    void tokenizer_panic_fails_only_that_text();
};

void TestEmbedder::embeds_the_prefixed_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("is_query");
    QTest::addColumn<QString>("fixture");
    const QString good = QStringLiteral("good");

    QTest::addRow("query") << QStringLiteral("the test") << true << good;
    QTest::addRow("document") << QStringLiteral("the test") << false << good;
    QTest::addRow("empty query") << QString() << true << good;
    QTest::addRow("empty document") << QString() << false << good;
    QTest::addRow("non-ASCII, bytes fall back")
        << QStringLiteral("caf\u00e9 \u2713 \U0001F600 line\nbreak\ttab") << false << good;
    QTest::addRow("long query") << repeated(QStringLiteral("search the test "), 1000) << true << good;
    // Far beyond what truncation keeps: the embedder does not encode all of
    // it, yet must give exactly the vector of the whole text.
    QString mixed;
    for (int i = 0; i < 40000; ++i)
        mixed += QStringList{QStringLiteral("search "), QStringLiteral("caf\u00e9 "), QStringLiteral("\U0001F600"),
                             QStringLiteral("   "),     QStringLiteral("tests"),      QStringLiteral("x\n")}
                     .at((i * 7 + i / 3) % 6);
    QTest::addRow("huge mixed document") << mixed << false << good;
    QTest::addRow("huge run of blanks") << QString(300000, QLatin1Char(' ')) + QStringLiteral("end") << false << good;
    QTest::addRow("huge run of fallback bytes") << QString(200000, QChar(0x00e9)) << true << good;

    // A tokenizer that drops white space and control characters: however
    // far into the text its tokens begin, they are the ones of the whole text.
    const QString wordpiece = QStringLiteral("wordpiece");
    QTest::addRow("WordPiece: huge document of words")
        << repeated(QStringLiteral("search the test "), 20000) << false << wordpiece;
    QTest::addRow("WordPiece: more blanks than the first cut, then words")
        << QString(300000, QLatin1Char(' ')) + QStringLiteral("the test end") << false << wordpiece;
    QTest::addRow("WordPiece: control characters, then more words than fit")
        << QString(100000, QChar(0)) + QString(1000, QChar(0x7)) + repeated(QStringLiteral("the test "), 3000) << true
        << wordpiece;
}

// The vector is row 0 of the second output for exactly prefix + text, with
// the query prefix by default; its length is the same for every text.
void TestEmbedder::embeds_the_prefixed_text()
{
    QFETCH(QString, text);
    QFETCH(bool, is_query);
    QFETCH(QString, fixture);
    const Embedder embedder(fixture_model_dir(fixture));

    const QString prefixed = (is_query ? QUERY_PREFIX : DOC_PREFIX) + text;
    const std::vector<float> vector = embedder.embed(text, is_query);
    QCOMPARE(vector.size(), FIXTURE_DIM);
    // The fixture's output is the mean of the token states under the mask
    // the embedder sent: a mask that leaves out a token, or counts one that
    // is not there, gives another vector.
    QCOMPARE(vector, reference_embedding(prefixed, fixture));
    QVERIFY2(vector != embedder.embed(text, !is_query), "the query and document prefixes gave the same vector");
    if (is_query)
        QCOMPARE(embedder.embed(text), vector);
}

void TestEmbedder::only_the_first_2048_tokens_count_data()
{
    QTest::addColumn<bool>("is_query");
    QTest::addRow("query") << true;
    QTest::addRow("document") << false;
}

// The limit is 2048 tokens with the prefix and the special tokens included:
// a text that fills it exactly keeps its last token, and anything after it
// is dropped.
void TestEmbedder::only_the_first_2048_tokens_count()
{
    QFETCH(bool, is_query);
    const Embedder embedder(fixture_model_dir());
    const QString prefix = is_query ? QUERY_PREFIX : DOC_PREFIX;

    const QString long_text = repeated(QStringLiteral("test "), 3000);
    QVERIFY(untruncated_length(prefix + long_text) > MAX_TOKENS);
    QCOMPARE(embedder.embed(long_text + QStringLiteral("alpha"), is_query),
             embedder.embed(long_text + QStringLiteral("the end differs"), is_query));
    QVERIFY2(embedder.embed(long_text, is_query) != embedder.embed(QStringLiteral("test"), is_query),
             "a long text gave the vector of a short one");

    // Fill up to exactly the limit; each "x" is one byte-fallback token.
    const QString base = repeated(QStringLiteral("test "), 300);
    const std::size_t base_length = untruncated_length(prefix + base);
    QVERIFY(base_length < MAX_TOKENS);
    const int fill = int(MAX_TOKENS - base_length);
    const QString full = base + repeated(QStringLiteral("x"), fill);
    QCOMPARE(untruncated_length(prefix + full), MAX_TOKENS);
    const QString last_differs = base + repeated(QStringLiteral("x"), fill - 1) + QStringLiteral("y");
    QCOMPARE(untruncated_length(prefix + last_differs), MAX_TOKENS);

    QVERIFY2(embedder.embed(full, is_query) != embedder.embed(last_differs, is_query),
             "the 2048th token did not count");
    QCOMPARE(embedder.embed(full + QStringLiteral("zzz"), is_query), embedder.embed(full, is_query));
}

void TestEmbedder::a_word_across_the_cut_keeps_its_tokens_data()
{
    QTest::addColumn<int>("cut");
    QTest::addRow("the first cut") << 1;
    QTest::addRow("the cut grown once") << 2;
}

// The embedder encodes the prefixed text up to 4 x 2048 x the longest
// vocabulary token, further when that gives too few tokens. A word of over
// 100 letters is one [UNK] for a WordPiece tokenizer, but its first 50
// letters are several pieces: when the word's first token is the last one
// kept and the cut falls inside it, the cut text must not be what is
// embedded. Blanks, which the tokenizer drops, move the word to the cut.
void TestEmbedder::a_word_across_the_cut_keeps_its_tokens()
{
    QFETCH(int, cut);
    const Embedder embedder(fixture_model_dir(QStringLiteral("wordpiece")));
    const qsizetype longest = qsizetype(configured_tokenizer(QStringLiteral("wordpiece")).longest_token_chars());
    const qsizetype cut_at = cut * 4 * qsizetype(MAX_TOKENS) * longest;

    // [CLS], the prefix's tokens, then one token per "x" up to the word.
    const qsizetype prefix_tokens =
        qsizetype(configured_tokenizer(QStringLiteral("wordpiece")).encode(DOC_PREFIX).ids.size());
    const qsizetype words = qsizetype(MAX_TOKENS) - 1 - prefix_tokens;
    const QString xs = repeated(QStringLiteral("x "), int(words));
    const qsizetype blanks = cut_at - 50 - DOC_PREFIX.size() - xs.size();
    const QString text =
        QString(blanks, QLatin1Char(' ')) + xs + QString(150, QLatin1Char('a')) + QStringLiteral(" the end");

    const auto whole = configured_tokenizer(QStringLiteral("wordpiece")).encode(DOC_PREFIX + text);
    const auto cut_text = configured_tokenizer(QStringLiteral("wordpiece")).encode((DOC_PREFIX + text).left(cut_at));
    QCOMPARE(whole.ids.size(), MAX_TOKENS);
    QVERIFY2(whole.ids != cut_text.ids, "the word across the cut gives the same tokens either way");
    QCOMPARE(embedder.embed(text, false), reference_embedding(DOC_PREFIX + text, QStringLiteral("wordpiece")));
}

// onnx/model_q4.onnx_data beside the model is found by the runtime itself.
void TestEmbedder::external_weights_give_the_same_vectors()
{
    const std::vector<float> inline_vector = Embedder(fixture_model_dir()).embed(QStringLiteral("the test"), false);
    const QString external = fixture_model_dir(QStringLiteral("external"));
    QVERIFY(QFileInfo::exists(external + QStringLiteral("/onnx/model_q4.onnx_data")));
    QCOMPARE(Embedder(external).embed(QStringLiteral("the test"), false), inline_vector);
}

void TestEmbedder::get_model_dir_creates_only_the_data_directory()
{
    TemporaryHome home;
    const QString data_dir = home.app_data_dir();
    QVERIFY(!QFileInfo::exists(data_dir));

    const QString first = Embedder::get_model_dir();
    QCOMPARE(first, data_dir + QStringLiteral("/models/embeddinggemma-onnx"));
    QVERIFY(QFileInfo(data_dir).isDir());
    QVERIFY2(QDir(data_dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             "get_model_dir created something inside the data directory");

    QCOMPARE(Embedder::get_model_dir(), first);
    QVERIFY(QDir(data_dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

void TestEmbedder::get_model_dir_fails_when_a_file_blocks_the_data_directory()
{
    TemporaryHome home;
    write_file(home.app_data_dir(), "not a directory");
    QVERIFY_THROWS_EXCEPTION(Error, Embedder::get_model_dir());
    QVERIFY(QFileInfo(home.app_data_dir()).isFile());
}

void TestEmbedder::construction_fails_with_the_library_error_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("remove");
    QTest::addColumn<QByteArray>("model_content");
    QTest::addColumn<QByteArray>("tokenizer_content");
    QTest::addColumn<bool>("tokenizer_fails");

    // A broken model is reported even when the tokenizer is broken too,
    // though both load at once.
    QTest::addRow("nothing installed") << QString() << QString() << QByteArray() << QByteArray() << false;
    QTest::addRow("model and tokenizer not what they claim")
        << QStringLiteral("good") << QString() << QByteArray("this is not a model\n") << QByteArray("{\"model\": ")
        << false;
    QTest::addRow("model missing") << QStringLiteral("good") << QStringLiteral("onnx/model_q4.onnx") << QByteArray()
                                   << QByteArray() << false;
    QTest::addRow("model is not ONNX") << QStringLiteral("good") << QString() << QByteArray("this is not a model\n")
                                       << QByteArray() << false;
    QTest::addRow("external weights missing") << QStringLiteral("external") << QStringLiteral("onnx/model_q4.onnx_data")
                                              << QByteArray() << QByteArray() << false;
    QTest::addRow("tokenizer missing") << QStringLiteral("good") << QStringLiteral("tokenizer.json") << QByteArray()
                                       << QByteArray() << true;
    QTest::addRow("tokenizer not JSON") << QStringLiteral("good") << QString() << QByteArray()
                                        << QByteArray("{\"model\": ") << true;
    // The library panics over this file; the panic must come back as an error.
    QTest::addRow("tokenizer library panics while loading")
        << QStringLiteral("charsmap_panics_at_load") << QString() << QByteArray() << QByteArray() << true;
}

// No Embedder comes into being; the error is the failing library's own text,
// the model's when both files are broken.
void TestEmbedder::construction_fails_with_the_library_error()
{
    QFETCH(QString, fixture);
    QFETCH(QString, remove);
    QFETCH(QByteArray, model_content);
    QFETCH(QByteArray, tokenizer_content);
    QFETCH(bool, tokenizer_fails);
    TemporaryHome home;
    if (!fixture.isEmpty())
        home.install_model(fixture);
    const QString dir = model_dir();
    const QString model_path = dir + QStringLiteral("/onnx/model_q4.onnx");
    const QString tokenizer_path = dir + QStringLiteral("/tokenizer.json");
    if (!remove.isEmpty())
        QVERIFY(QFile::remove(dir + QLatin1Char('/') + remove));
    if (!model_content.isEmpty())
        write_file(model_path, model_content);
    if (!tokenizer_content.isEmpty())
        write_file(tokenizer_path, tokenizer_content);

    QString expected;
    if (tokenizer_fails) {
        expected = error_of([&] { HfTokenizer tokenizer(tokenizer_path); });
    } else {
        expected = error_of([&] {
            Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "orvinta-test");
            Ort::Session session(env, QFile::encodeName(model_path).constData(), Ort::SessionOptions{});
        });
    }
    QVERIFY2(!expected.isEmpty(), "the broken file loads on its own");

    const QString actual = error_of([] { Embedder embedder; });
    QCOMPARE(actual, expected);
    QVERIFY(QFileInfo(home.app_data_dir()).isDir());
}

void TestEmbedder::failed_runs_leave_the_embedder_usable_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("message_part");

    QTest::addRow("one output") << QStringLiteral("one_output") << QStringLiteral("1 outputs");
    QTest::addRow("inputs named otherwise") << QStringLiteral("renamed_inputs") << QStringLiteral("input_ids");
    QTest::addRow("states as second output") << QStringLiteral("swapped_outputs") << QStringLiteral("[1, D]");
    QTest::addRow("tokenizer library panics on every text")
        << QStringLiteral("charsmap_panics_at_encode") << QStringLiteral("index out of bounds");
}

// A model that breaks the contract loads, fails every embed with an Error
// and no vector, the same way each time, and takes no good Embedder with it.
void TestEmbedder::failed_runs_leave_the_embedder_usable()
{
    QFETCH(QString, fixture);
    QFETCH(QString, message_part);

    const Embedder good(fixture_model_dir());
    const std::vector<float> before = good.embed(QStringLiteral("the test"));

    const Embedder bad(fixture_model_dir(fixture));
    const QString first = error_of([&] { bad.embed(QStringLiteral("the test")); });
    QVERIFY2(first.contains(message_part), qPrintable(first));
    QVERIFY(!error_of([&] { bad.embed(QStringLiteral("another text"), false); }).isEmpty());
    QCOMPARE(error_of([&] { bad.embed(QStringLiteral("the test")); }), first);

    QCOMPARE(good.embed(QStringLiteral("the test")), before);
}

// One object, no lock: every thread gets exactly the vectors a lone caller
// gets. Run under ThreadSanitizer (ORVINTA_TSAN) to check for races.
void TestEmbedder::embeds_on_several_threads_at_once()
{
    const Embedder embedder(fixture_model_dir());

    struct Case
    {
        QString text;
        bool is_query;
        std::vector<float> expected;
    };
    std::vector<Case> cases;
    for (int words : {0, 1, 7, 60, 400, 3000}) {
        for (bool is_query : {true, false}) {
            const QString text = repeated(QStringLiteral("search the test "), words);
            cases.push_back({text, is_query, embedder.embed(text, is_query)});
        }
    }

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 10;
    std::atomic<int> mismatches{0};
    std::mutex errors_lock;
    QStringList errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < ROUNDS; ++round) {
                    for (std::size_t i = 0; i < cases.size(); ++i) {
                        // Each thread walks the cases from another starting point.
                        const Case &c = cases[(i + std::size_t(t) * 3) % cases.size()];
                        if (embedder.embed(c.text, c.is_query) != c.expected)
                            ++mismatches;
                    }
                }
            } catch (const std::exception &e) {
                const std::lock_guard lock(errors_lock);
                errors << QString::fromUtf8(e.what());
            }
        });
    }
    for (auto &thread : threads)
        thread.join();

    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(mismatches.load(), 0);
}

// The tokenizers library panics when its split pattern exceeds the regex
// engine's retry limit: that text fails with the library's words, and the
// same embedder goes on embedding other texts, on other threads too.
void TestEmbedder::tokenizer_panic_fails_only_that_text()
{
    const Embedder embedder(fixture_model_dir(QStringLiteral("split_over_retry_limit")));
    const QString run_of_a(200, QLatin1Char('a'));

    const QString error = error_of([&] { embedder.embed(run_of_a, false); });
    QVERIFY2(error.contains(QStringLiteral("retry-limit-in-match")), qPrintable(error));
    QCOMPARE(embedder.embed(QStringLiteral("the test")),
             reference_embedding(QUERY_PREFIX + QStringLiteral("the test")));

    QString error_on_thread;
    std::vector<float> vector_on_thread;
    std::thread([&] {
        error_on_thread = error_of([&] { embedder.embed(run_of_a, false); });
        vector_on_thread = embedder.embed(QStringLiteral("the test"));
    }).join();
    QCOMPARE(error_on_thread, error);
    QCOMPARE(vector_on_thread, reference_embedding(QUERY_PREFIX + QStringLiteral("the test")));
}

QTEST_MAIN(TestEmbedder)
#include "test_embedder.moc"
