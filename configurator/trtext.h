// Fills the placeholders of a window text after translation. Translations keep
// the placeholders of their source, so the lookup uses the text with the
// placeholders in it and the values go into the translated text:
//
//     trtext::fill(tr("v{} available"), {version})
//     trtext::fill(tr("Calibration - Channel {channel}, Row {row}"),
//                  {{"channel", QString::number(ch)}, {"row", QString::number(row)}})
//
// "{}" takes the next positional value in order, "{name}" the named value,
// "{{" and "}}" stand for single braces. A placeholder without a value is left
// as it stands, so a faulty translation shows its gap instead of failing.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace trtext {

struct Named {
    QString name;
    QString value;
};

QString fill(const QString& text, const QStringList& positional, const QList<Named>& named = {});
QString fill(const QString& text, const QList<Named>& named);

/// `text`, then ": " and `why` when there is a why: a failure and its reason.
QString with_reason(const QString& text, const QString& why);

}  // namespace trtext
