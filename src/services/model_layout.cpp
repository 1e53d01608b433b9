// The model's directory and file names (services/model_layout.h); the file
// names are the ones in services/model_contract.json.
#include "services/model_layout.h"

#include "services/model_contract_data.h"

namespace model_layout {

QString model_dir_in(const QString &models_dir)
{
    return models_dir + QStringLiteral("/embeddinggemma-onnx");
}

QString model_file_name()
{
    return QString::fromUtf16(model_contract::data::model_file);
}

QString tokenizer_file_name()
{
    return QString::fromUtf16(model_contract::data::tokenizer_file);
}

QString model_file(const QString &model_dir)
{
    return model_dir + QLatin1Char('/') + model_file_name();
}

QString tokenizer_file(const QString &model_dir)
{
    return model_dir + QLatin1Char('/') + tokenizer_file_name();
}

} // namespace model_layout
