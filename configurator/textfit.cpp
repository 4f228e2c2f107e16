#include "configurator/textfit.h"

#include <QChar>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QObject>
#include <QStyle>
#include <algorithm>
#include <numeric>
#include <utility>

namespace textfit {

QString isolated(const QString& text) {
    return QChar(0x2068) + text + QChar(0x2069);
}

QRect textRect(const QLabel& label, Qt::LayoutDirection direction) {
    const int margin = label.margin();
    QRect r = label.contentsRect().adjusted(margin, margin, -margin, -margin);
    const Qt::Alignment align = QStyle::visualAlignment(direction, label.alignment());
    int m = label.indent();
    if (m < 0 && label.frameWidth()) m = label.fontMetrics().horizontalAdvance(u'x') / 2 - margin;
    if (m > 0) {
        if (align & Qt::AlignLeft) r.setLeft(r.left() + m);
        if (align & Qt::AlignRight) r.setRight(r.right() - m);
        if (align & Qt::AlignTop) r.setTop(r.top() + m);
        if (align & Qt::AlignBottom) r.setBottom(r.bottom() - m);
    }
    return r;
}

namespace {

const QString kFitterName = QStringLiteral("textfit_text_fitter");

QString html_escaped(const QString& s) {
    return s.toHtmlEscaped();
}

// The pieces of one label and their fit: a child of the label that watches
// its size, font and showing.
class TextFitter : public QObject {
  public:
    explicit TextFitter(QLabel* label) : QObject(label), label_(label) {
        setObjectName(kFitterName);
        label->installEventFilter(this);
    }

    static TextFitter* of(const QLabel* label) {
        return static_cast<TextFitter*>(
            label->findChild<QObject*>(kFitterName, Qt::FindDirectChildrenOnly));
    }

    void set(std::vector<Span> spans, QString (*escape)(const QString&)) {
        spans_ = std::move(spans);
        escape_ = escape ? escape : &html_escaped;
        fit();
    }
    void setWidth(int width) {
        width_ = width;
        fit();
    }
    QString whole() const {
        QString s;
        for (const Span& span : spans_) s += span.text;
        return s;
    }

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == label_) {
            switch (e->type()) {
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::FontChange:
                case QEvent::StyleChange:
                    fit();
                    break;
                default:
                    break;
            }
        }
        return false;
    }

  private:
    // The width the text may take: QLabel's text rectangle, less a pixel on
    // each side for the rich-text layout.
    int room() const {
        int w = textRect(*label_, label_->layoutDirection()).width() - 2;
        if (width_ >= 0) w = std::min(w, width_);
        return std::max(w, 0);
    }

    // `text` as the label shows a piece: an outside text isolated.
    static QString placed(const Span& span, const QString& text) {
        return span.kept ? text : isolated(text);
    }

    void fit() {
        if (in_fit_) return;
        in_fit_ = true;
        const bool rich = label_->textFormat() != Qt::PlainText;
        QFont bold_font = label_->font();
        bold_font.setBold(true);
        const QFontMetrics plain(label_->font()), bold(bold_font);
        const auto metrics = [&](const Span& s) -> const QFontMetrics& {
            return rich && s.bold ? bold : plain;
        };
        std::vector<QString> shown;
        for (const Span& s : spans_) shown.push_back(s.text);
        bool cut = false;
        if (label_->isVisible()) {
            std::vector<int> widths;
            for (const Span& s : spans_) widths.push_back(metrics(s).horizontalAdvance(s.text));
            const int total = std::accumulate(widths.begin(), widths.end(), 0);
            const int avail = room();
            if (total > avail) {
                cut = true;
                // The kept pieces first, then an even share of what is left
                // for each of the others, the narrowest first: what one does
                // not use goes to the wider ones after it.
                int left = avail;
                std::vector<std::size_t> cuttable;
                for (std::size_t i = 0; i < spans_.size(); ++i) {
                    if (spans_[i].kept)
                        left -= widths[i];
                    else
                        cuttable.push_back(i);
                }
                std::sort(cuttable.begin(), cuttable.end(),
                          [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
                for (std::size_t k = 0; k < cuttable.size(); ++k) {
                    const std::size_t i = cuttable[k];
                    const int share = std::max(left, 0) / static_cast<int>(cuttable.size() - k);
                    if (widths[i] > share)
                        shown[i] =
                            metrics(spans_[i]).elidedText(spans_[i].text, Qt::ElideRight, share);
                    left -= metrics(spans_[i]).horizontalAdvance(shown[i]);
                }
            }
        }
        QString text;
        for (std::size_t i = 0; i < spans_.size(); ++i) {
            const Span& span = spans_[i];
            if (!rich)
                text += placed(span, shown[i]);
            else if (span.bold)
                text += QStringLiteral("<b>") + placed(span, escape_(shown[i])) +
                        QStringLiteral("</b>");
            else
                text += placed(span, escape_(shown[i]));
        }
        if (label_->text() != text) label_->setText(text);
        if (cut) {
            label_->setToolTip(tip());
            tip_set_ = true;
        } else if (tip_set_) {
            label_->setToolTip(QString());
            tip_set_ = false;
        }
        in_fit_ = false;
    }

    // The whole text as a tool tip: rich text, so that nothing in it is taken
    // for markup, each outside text isolated as on the label, with a place to
    // break every few characters, so that a long word wraps there instead of
    // making the tip wider than the screen.
    QString tip() const {
        QString all;
        for (const Span& span : spans_) all += placed(span, span.text);
        QString broken;
        for (qsizetype i = 0; i < all.size(); ++i) {
            // Never between the two halves of a character beyond 16 bits.
            if (i > 0 && i % 20 == 0 && !all.at(i).isLowSurrogate()) broken += QChar(0x200B);
            broken += all.at(i);
        }
        return QStringLiteral("<p>") + broken.toHtmlEscaped() + QStringLiteral("</p>");
    }

    QLabel* const label_;
    std::vector<Span> spans_;
    QString (*escape_)(const QString&) = &html_escaped;
    int width_ = -1;
    bool tip_set_ = false;
    bool in_fit_ = false;
};

}  // namespace

void setFittedText(QLabel* label, std::vector<Span> spans, QString (*escape)(const QString&)) {
    TextFitter* f = TextFitter::of(label);
    if (!f) {
        f = new TextFitter(label);
        label->setMinimumWidth(1);
    }
    f->set(std::move(spans), escape);
}

void setFittedWidth(QLabel* label, int width) {
    if (TextFitter* f = TextFitter::of(label)) f->setWidth(width);
}

QString fullText(const QLabel* label) {
    const TextFitter* f = TextFitter::of(label);
    return f ? f->whole() : label->text();
}

}  // namespace textfit
