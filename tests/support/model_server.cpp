// The model archive and the update manifest on the local server
// (support/model_server.h).
#include "support/model_server.h"

// Puts the archive's reply on a local server and builds the addresses that lead a configuration to
// it. The server looks replies up without the query, so the token in the archive's address does
// not affect the match.
ModelServer::ModelServer(const QByteArray &archive)
{
    if (!archive.isEmpty())
        server.set("/models.zip", HttpServer::Reply::ok(archive));
}

Endpoints ModelServer::endpoints() const
{
    return {server.url(QStringLiteral("/version.json")), server.url(QStringLiteral("/models.zip?token=secret"))};
}

Configuration ModelServer::serving(Configuration configuration) const
{
    configuration.endpoints = endpoints();
    return configuration;
}

// Compares only the beginning of the target, so "/models.zip" also finds a request that carries a
// query.
bool has_request(const HttpServer &server, const QByteArray &path)
{
    for (const auto &request : server.requests()) {
        if (request.target.startsWith(path))
            return true;
    }
    return false;
}
