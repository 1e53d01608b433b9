// Paragraphs of a text area and buttons by their text (support/widgets.h).
#include "support/widgets.h"

#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>

// Walks the document block by block, so each entry is one paragraph and a wrapped line does not
// split it.
QStringList paragraphs(const QTextEdit *area)
{
    QStringList lines;
    for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next())
        lines << block.text();
    // An empty document still has one empty block; two empty paragraphs stay as two entries.
    if (lines == QStringList{QString()})
        return {};
    return lines;
}

QPushButton *find_button(QWidget *parent, const QString &text)
{
    const auto buttons = parent->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->text() == text)
            return button;
    }
    // Ends the process, so callers use the result unchecked.
    qFatal("no button \"%s\"", qPrintable(text));
}
