#pragma once

#include <QString>

/// The application's two settings. Each is the build's default (CMake cache
/// variables ORVINTA_DEFAULT_UPDATE_URL and ORVINTA_DEFAULT_MODEL_URL) unless
/// the environment variable of the same role (ORVINTA_UPDATE_URL,
/// ORVINTA_MODEL_URL) replaces it for this run.

/// The address of the update manifest.
QString UPDATE_URL();

/// The address of the model archive. It carries an access token: never
/// show, print or log it.
QString MODEL_URL();
