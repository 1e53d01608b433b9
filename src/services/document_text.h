// Decoding UTF-8 in pieces, and the text of a document held whole or read
// from its file only as far as it is asked for.
#pragma once

#include "base/file_descriptor.h"

#include <QByteArray>
#include <QString>

/// UTF-8 to text in pieces, with the same result as decoding all the bytes
/// at once: a byte that does not begin a well-formed sequence vanishes, a
/// byte-order mark stays as the character it is, CR LF and lone CR become
/// LF. A sequence or a CR LF split between two pieces comes out whole.
class Utf8TextDecoder
{
public:
    /// Appends the text of the next `size` bytes to `out`.
    void decode(const char *data, qsizetype size, QString &out);
    /// The bytes have ended: what waits for more is decoded as it stands.
    void finish(QString &out);

private:
    void decode_bytes(const char *bytes, qsizetype size, bool final, QString &out);
    void normalise_line_ends(QString &out, qsizetype start);

    QByteArray pending; // the start of a sequence that the next bytes may complete
    bool after_cr = false;
};

/// The text of a document: held whole, or decoded from its UTF-8 file only
/// as far as it is asked for, so that a huge file costs memory only for the
/// beginning that is used. Reading again gives what the file held when it
/// was opened only as long as nobody changes it. For one thread at a time.
class DocumentText
{
public:
    /// A text held whole.
    explicit DocumentText(QString text = QString());
    /// The text of the regular file open as `file`, from its start. A read
    /// that fails throws an UnreadableFile naming `path`.
    DocumentText(FileDescriptor file, QString path);

    /// The first `count` code points (the whole text when it is shorter).
    QString beginning(qsizetype count);
    /// Whether the text has more than `count` code points.
    bool longer_than(qsizetype count);
    /// Whether the text holds nothing but white space (see is_blank). Reads
    /// on to the first other character, keeping nothing of what it passes.
    bool is_blank();
    /// The whole text.
    QString whole();

private:
    void read_until(qsizetype count);

    FileDescriptor file; // none for a text held whole
    QString path;
    Utf8TextDecoder decoder;
    QString text;              // the text decoded so far
    qsizetype code_points = 0; // in `text`, while reading the file
    qint64 offset = 0;         // of the first byte not decoded yet
    bool at_end = true;
};
