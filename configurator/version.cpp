/*
 * Provides the version text, taken from a generated header where the build has one, and rewrites
 * it into dotted whole numbers by splitting it and zeroing what is not a number.
 */
#include "configurator/version.h"

#include <QStringList>

#if __has_include("configurator/gen_version.h")
#include "configurator/gen_version.h"
#define VORN_HAVE_GEN_VERSION 1
#endif

namespace version {

#ifdef VORN_HAVE_GEN_VERSION
const QString VERSION = QString::fromUtf8(gen_version::VERSION);
#else
const QString VERSION = QStringLiteral("0.0.0");
#endif

namespace {

// A whole decimal number as the version parts are read: optional blanks, an
// optional sign, at least one digit, optional blanks.
bool is_whole_number(const QString& part) {
    const QString s = part.trimmed();
    qsizetype i = 0;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

}  // namespace

QString format_version(std::optional<int> comp, const std::optional<QString>& v) {
    QString text = v.value_or(VERSION);
    if (text.isEmpty()) return QStringLiteral("0");
    if (text.startsWith(u'v')) text.remove(0, 1);

    QStringList parts;
    QString current;
    for (const QChar c : std::as_const(text)) {
        if (c == u'.' || c == u'-') {
            parts.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last part has no separator behind it. Two separators in a row leave an empty part, which
    // becomes "0" below.
    parts.append(current);

    const qsizetype n = (comp && *comp != 0) ? *comp : parts.size();
    QStringList pieces;
    for (qsizetype i = 0; i < n; ++i) {
        if (i < parts.size() && is_whole_number(parts[i]))
            pieces.append(parts[i]);
        else
            pieces.append(QStringLiteral("0"));
    }
    return pieces.join(u'.');
}

}  // namespace version
