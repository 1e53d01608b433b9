// Fixtures, scratch directories, a temporary HOME and files
// (support/testing.h).
#include "support/testing.h"

#include "base/file_name.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

// Sets up the files and environment that tests run against: fixture models, scratch
// configurations, a temporary HOME and a PATH with a chosen opener. The last two change variables
// of the whole process and put them back in their destructors, so objects of the same kind must
// end in the reverse order of their creation. A setup step that fails and is checked ends the test
// with qFatal().
QString fixtures_dir()
{
    return QStringLiteral(ORVINTA_FIXTURES_DIR);
}

QString fixture_model_dir(const QString &name)
{
    return fixtures_dir() + QStringLiteral("/model/") + name;
}

void install_fixture_model(const QString &model_dir, const QString &fixture)
{
    const QString source = fixture_model_dir(fixture);
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = model_dir + QLatin1Char('/') + QDir(source).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy() does not overwrite, so an older file goes first. Files that the fixture
        // lacks stay in place.
        QFile::remove(target);
        if (!QFile::copy(file, target))
            qFatal("cannot copy the fixture model");
    }
}

void install_model_with_a_long_token(const QString &model_dir, qint64 characters)
{
    install_fixture_model(model_dir);
    const QString path = model_dir + QStringLiteral("/tokenizer.json");
    QJsonObject tokenizer = QJsonDocument::fromJson(read_file(path)).object();
    QJsonObject model = tokenizer.value(QStringLiteral("model")).toObject();
    QJsonObject vocab = model.value(QStringLiteral("vocab")).toObject();
    // The new token's id is the old number of entries: after 5 tokens it gets 5, which is unused
    // if the ids run from 0 without gaps.
    vocab.insert(QString(characters, QLatin1Char('q')), vocab.size());
    // The JSON objects taken out above are copies, so each level is put back into its parent, the
    // innermost first.
    model.insert(QStringLiteral("vocab"), vocab);
    tokenizer.insert(QStringLiteral("model"), model);
    write_file(path, QJsonDocument(tokenizer).toJson(QJsonDocument::Compact));
}

ScratchConfiguration::ScratchConfiguration()
{
    if (!dir.isValid())
        qFatal("cannot create a scratch directory");
    configuration = Configuration::in_data_dir(dir.filePath(QStringLiteral("data")));
    // These paths replace what in_data_dir() set, so that the version, download and settings files
    // also lie in the scratch directory.
    configuration.version_file = dir.filePath(QStringLiteral("version.json"));
    write_file(configuration.version_file, R"({"version": "1.0.0"})");
    configuration.update_download_path = dir.filePath(QStringLiteral("Downloads/Orvinta-Update.dmg"));
    configuration.settings_file = dir.filePath(QStringLiteral("config/Orvinta.conf"));
    configuration.timeouts = SHORT_TIMEOUTS;
}

void ScratchConfiguration::install_model(const QString &fixture) const
{
    install_fixture_model(configuration.model_dir, fixture);
}

TemporaryHome::TemporaryHome()
    : saved_home(qgetenv("HOME"))
{
    if (!dir.isValid())
        qFatal("cannot create a temporary HOME");
    qputenv("HOME", QFile::encodeName(dir.path()));
    // The XDG variables take precedence over HOME where they are used, so they are unset. Only
    // those that were set are saved; the destructor leaves the others unset.
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        if (qEnvironmentVariableIsSet(name))
            saved_xdg.insert(name, qgetenv(name));
        qunsetenv(name);
    }
}

TemporaryHome::~TemporaryHome()
{
    // QTemporaryDir cannot name this directory to remove it.
    if (!odd_home.isEmpty())
        platform::remove_tree(decode_file_name(odd_home));
    qputenv("HOME", saved_home);
    for (auto it = saved_xdg.cbegin(); it != saved_xdg.cend(); ++it)
        qputenv(it.key().constData(), it.value());
}

QString TemporaryHome::app_data_dir() const
{
    return platform::app_data_dir();
}

QByteArray TemporaryHome::move_to_a_name_that_is_not_utf8()
{
    // The byte E9 followed by "m" is not valid UTF-8. The name stays a QByteArray all the way to
    // mkdir() and HOME, as a detour through QString could change the byte.
    odd_home = QFile::encodeName(dir.path()) + "/h\xe9me";
    if (::mkdir(odd_home.constData(), 0700) != 0)
        qFatal("cannot create a home whose name is not UTF-8");
    qputenv("HOME", odd_home);
    return odd_home;
}

void TemporaryHome::install_model(const QString &fixture) const
{
    install_fixture_model(Configuration::in_data_dir(app_data_dir()).model_dir, fixture);
}

// A null script leaves the directory empty, so no xdg-open is found; an empty one that is not null
// still creates the file. PATH then holds this directory alone, so a script has to name other
// programs by their full path.
OpenerOnPath::OpenerOnPath(const QByteArray &script)
    : saved_path(qgetenv("PATH"))
{
    if (!script.isNull()) {
        const QString opener = bin.filePath(QStringLiteral("xdg-open"));
        write_file(opener, script);
        // write_file() does not make the file executable, and without that permission it could not
        // be started.
        QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    qputenv("PATH", encode_file_name(bin.path()));
    platform::set_url_opener({});
}

OpenerOnPath::~OpenerOnPath()
{
    qputenv("PATH", saved_path);
}

// Creates missing parent directories and replaces old content; a short write counts as a failure.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot write a test file");
}

// A file that cannot be opened reads as empty, so callers cannot tell the two apart.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QMap<QString, QByteArray> file_tree(const QString &directory)
{
    QMap<QString, QByteArray> files;
    // Files whose names begin with a dot are listed only with QDir::Hidden. The keys are relative
    // paths, so trees in different places can be compared.
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(directory).relativeFilePath(path), read_file(path));
    }
    return files;
}

// The target need not exist; a relative one is resolved from the directory of the link.
void make_link(const QString &target, const QString &link)
{
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
        qFatal("cannot create a symbolic link");
}
