// Keeping addresses out of error texts: the model's address carries an
// access token, and a server may redirect to another that does.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace http {

/// The addresses one request has touched (the one asked for and each
/// redirect target), and error texts cleaned of them.
class AddressScrubber
{
public:
    /// Adds an address none of whose parts may show up in a text.
    void add(const QByteArray &address);

    /// `text` with "[address]" in place of every added address and of each
    /// of its parts that could give it away (user info, host, host and port,
    /// path, query, fragment; encoded and decoded, in any case), and of
    /// anything else that reads as an address ("scheme://...").
    QString scrub(QString text) const;

private:
    QList<QByteArray> addresses;
};

} // namespace http
