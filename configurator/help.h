// The help dialog: a fixed Markdown text with the years and the version.
#pragma once

#include <QDialog>
#include <memory>

class Ui_Help;

// Kept out of any namespace: tr() looks its texts up in the context "Help".
class Help : public QDialog {
    Q_OBJECT
  public:
    Help();
    ~Help() override;

    // The version as the help text shows it: three dotted numeric parts, or
    // two when the third is 0 ("2.0.0" -> "2.0", "2.1.3" -> "2.1.3").
    static QString _get_version();
    static QString _get_version(const QString& v);

    std::unique_ptr<Ui_Help> ui;
};
