// The updater's two endpoints served on 127.0.0.1.
#pragma once

#include "services/configuration.h"
#include "support/http_server.h"

#include <QByteArray>

/// The updater's two endpoints on one local server: the model archive at
/// /models.zip, its address carrying a token as the real one does, and the
/// update manifest at /version.json. Each answers what the test sets (404
/// until then).
class ModelServer
{
public:
    /// Serves `archive` as the model archive when it is not empty.
    explicit ModelServer(const QByteArray &archive = {});

    /// The two addresses, for a configuration's endpoints.
    Endpoints endpoints() const;
    /// `configuration` with its endpoints pointed here.
    Configuration serving(Configuration configuration) const;

    HttpServer server;
};

/// Whether `server` has received a request whose target begins with `path`.
bool has_request(const HttpServer &server, const QByteArray &path);
