#pragma once

#include <QString>
#include <QStringList>

class QTextEdit;
class QWidget;
class QPushButton;

/// The paragraphs of a text area, one entry each (an empty area has none).
QStringList paragraphs(const QTextEdit *area);

/// The push button below `parent` with exactly this text.
QPushButton *find_button(QWidget *parent, const QString &text);
