/*
 * Goes through the translated text once, from left to right, and builds a new string from literal
 * characters and filled placeholders. Inserted values are never scanned themselves, so a value
 * holding "{}" or "{{" comes out unchanged.
 */
#include "configurator/trtext.h"

namespace trtext {

QString fill(const QString& text, const QStringList& positional, const QList<Named>& named) {
    QString out;
    out.reserve(text.size() + 16);
    qsizetype next = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'{' && i + 1 < n && text[i + 1] == u'{') {
            out.append(u'{');
            ++i;
            continue;
        }
        if (c == u'}' && i + 1 < n && text[i + 1] == u'}') {
            out.append(u'}');
            ++i;
            continue;
        }
        if (c != u'{') {
            out.append(c);
            continue;
        }
        const qsizetype close = text.indexOf(u'}', i + 1);
        if (close < 0) {
            out.append(text.mid(i));
            break;
        }
        const QString key = text.mid(i + 1, close - i - 1);
        bool filled = false;
        if (key.isEmpty()) {
            // Once the positional values run out, `next` stays at the end and each later "{}" goes
            // out as it stands.
            if (next < positional.size()) {
                out.append(positional[next++]);
                filled = true;
            }
        } else {
            for (const Named& nv : named) {
                if (nv.name == key) {
                    out.append(nv.value);
                    filled = true;
                    break;
                }
            }
        }
        if (!filled) out.append(text.mid(i, close - i + 1));
        // The loop's own ++i then steps past the closing brace: in "v{} ok" the brace at 1 closes
        // at 2, and copying resumes at 3.
        i = close;
    }
    return out;
}

QString fill(const QString& text, const QList<Named>& named) {
    return fill(text, QStringList{}, named);
}

QString with_reason(const QString& text, const QString& why) {
    return why.isEmpty() ? text : text + QStringLiteral(": ") + why;
}

}  // namespace trtext
