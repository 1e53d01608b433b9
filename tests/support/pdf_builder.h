// A PDF file written object by object, with its cross-reference table.
#pragma once

#include <QByteArray>
#include <QList>

/// A PDF file written object by object: numbers the objects from 1 in the
/// order they are reserved and writes the cross-reference table that a
/// reader needs to find them.
class PdfBuilder
{
public:
    /// The number of a new, still empty object, for objects that refer to
    /// each other.
    int reserve();
    void set(int number, const QByteArray &body);
    int add(const QByteArray &body);
    /// A stream object of `content`, its dictionary `dictionary_entries`
    /// plus the length.
    int add_stream(const QByteArray &dictionary_entries, const QByteArray &content);

    /// The whole file, its trailer naming `root` as the catalog.
    QByteArray finish(int root) const;

    /// "N 0 R": a reference to object `number`.
    static QByteArray ref(int number) { return QByteArray::number(number) + " 0 R"; }

private:
    QList<QByteArray> objects;
};
