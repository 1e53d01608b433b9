// How a model lies on disk: its directory and its two files.
#pragma once

#include <QString>

/// How a model is laid out on disk: the model directory inside the directory
/// that downloads fill, and the two files in it that the embedder loads. A
/// model archive holds those files at its root.
namespace model_layout {

/// The model directory inside `models_dir`.
QString model_dir_in(const QString &models_dir);

/// The ONNX model and the tokenizer, relative to the model directory.
QString model_file_name();
QString tokenizer_file_name();

/// The model file of the model directory `model_dir`: what is tested to
/// tell whether a model is installed.
QString model_file(const QString &model_dir);
/// The tokenizer file of the model directory `model_dir`.
QString tokenizer_file(const QString &model_dir);

} // namespace model_layout
