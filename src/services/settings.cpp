#include "services/settings.h"

#include "orvinta_build_settings.h"

namespace {

QString setting(const char *environment_variable, const char *built_in)
{
    const QByteArray value = qgetenv(environment_variable);
    if (!value.isEmpty())
        return QString::fromUtf8(value);
    return QString::fromUtf8(built_in);
}

} // namespace

QString UPDATE_URL()
{
    return setting("ORVINTA_UPDATE_URL", ORVINTA_DEFAULT_UPDATE_URL);
}

QString MODEL_URL()
{
    return setting("ORVINTA_MODEL_URL", ORVINTA_DEFAULT_MODEL_URL);
}
