// Error texts cleaned of addresses (services/address_scrubber.h).
#include "services/address_scrubber.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace http {

void AddressScrubber::add(const QByteArray &address)
{
    addresses.append(address);
}

QString AddressScrubber::scrub(QString text) const
{
    QStringList secrets;
    for (const QByteArray &address : addresses) {
        const QString raw = QString::fromUtf8(address);
        secrets << raw;
        const QUrl url(raw);
        if (!url.userInfo().isEmpty())
            secrets << url.userInfo();
        // A text may quote either form: the path /a%20b is listed as it stands and as /a b.
        for (const auto options : {QUrl::FullyEncoded, QUrl::FullyDecoded}) {
            const QString host = url.host(options);
            if (!host.isEmpty()) {
                secrets << host;
                // port() is -1 when the address names none. Sorted by length, host:8080 goes
                // before host, so no port number is left behind.
                if (url.port() != -1)
                    secrets << host + QLatin1Char(':') + QString::number(url.port());
            }
            const QString path = url.path(options);
            // A path of just / is left out, since replacing it would hit every slash in the text.
            if (path.size() > 1)
                secrets << path;
            if (url.hasQuery() && !url.query(options).isEmpty())
                secrets << url.query(options);
            if (url.hasFragment() && !url.fragment(options).isEmpty())
                secrets << url.fragment(options);
        }
    }
    // Longest first, so that a host is not replaced inside a longer secret
    // whose remainder would then survive.
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &secret : secrets)
        text.replace(secret, QStringLiteral("[address]"), Qt::CaseInsensitive);
    static const QRegularExpression any_address(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://\\S*"));
    text.replace(any_address, QStringLiteral("[address]"));
    return text;
}

} // namespace http
