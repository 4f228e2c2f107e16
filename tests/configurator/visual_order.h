// The order in which a label shows the characters of a piece of its text,
// from the text layout Qt draws it with: true when `piece` reads from left
// to right as it is written (a number "4660" shows as 4660, not as 0664).
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <optional>

namespace visualorder {

/// `s` without the marks (U+2068, U+2069) that keep texts from outside apart
/// in their writing direction.
inline QString unmarked(QString s) {
    return s.remove(QChar(0x2068)).remove(QChar(0x2069));
}

/// `text` as a label in `font` lays it out (rich text when `rich`), each line
/// as wide as it needs: does `piece`, found in the first block's plain text,
/// read from left to right? None when `piece` is not there or not on one
/// line.
inline std::optional<bool> readsLeftToRight(const QString& text, bool rich, const QFont& font,
                                            const QString& piece) {
    QTextDocument doc;
    doc.setDefaultFont(font);
    if (rich)
        doc.setHtml(text);
    else
        doc.setPlainText(text);
    doc.setTextWidth(100000);
    (void)doc.size();  // lays the document out
    const QTextBlock block = doc.firstBlock();
    const qsizetype at = block.text().indexOf(piece);
    if (at < 0 || piece.size() < 2) return std::nullopt;
    const QTextLayout* layout = block.layout();
    if (!layout) return std::nullopt;
    const QTextLine line = layout->lineForTextPosition(static_cast<int>(at));
    if (!line.isValid() || at + piece.size() > line.textStart() + line.textLength())
        return std::nullopt;
    // The caret before each character: further right for each next one.
    for (qsizetype i = 1; i < piece.size(); ++i)
        if (!(line.cursorToX(static_cast<int>(at + i)) >
              line.cursorToX(static_cast<int>(at + i - 1))))
            return false;
    return true;
}

/// The same for what `label` holds.
inline std::optional<bool> readsLeftToRight(const QLabel& label, const QString& piece) {
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    return readsLeftToRight(label.text(), rich, label.font(), piece);
}

}  // namespace visualorder
