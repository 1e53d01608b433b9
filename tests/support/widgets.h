// Finding the window's widgets and objects, and reading its text areas.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QTextEdit;
class QWidget;
class QPushButton;

/// The paragraphs of a text area, one entry each (an empty area has none).
QStringList paragraphs(const QTextEdit *area);

/// The push button below `parent` with exactly this text.
QPushButton *find_button(QWidget *parent, const QString &text);

/// The newest object of class T below `parent` (the window's newest progress
/// dialog, or its newest worker of a class); null when there is none.
template<typename T>
T *newest_child(const QObject *parent)
{
    const QList<T *> found = parent->findChildren<T *>();
    return found.isEmpty() ? nullptr : found.last();
}
