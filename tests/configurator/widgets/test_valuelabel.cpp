// The value label: the size hints it gives, and its own drawing of a plain
// text against QLabel's, for the layouts QLabel gives a text (margin, indent,
// frame, alignment and the text's direction).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QSizePolicy>
#include <functional>
#include <string>

#include "configurator/lightstyle.h"
#include "configurator/valuelabel.h"

namespace {

void make_tile_like(QLabel& l) {
    l.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    l.setFrameShape(QFrame::NoFrame);
    l.setTextFormat(Qt::PlainText);
    l.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l.setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse |
                              Qt::TextSelectableByKeyboard);
}

QFont mono_bold(int points = 0) {
    QFont f("DejaVu Sans Mono");
    f.setBold(true);
    if (points > 0) f.setPointSize(points);
    return f;
}

// The hints: QLabel's unless the policy ignores them both ways, where no
// layout reads them.
struct HintRow {
    const char* name;
    QSizePolicy::Policy h, v;
    bool labels;  // QLabel's hints expected
};

class ValueLabelHints : public ::testing::TestWithParam<HintRow> {};

TEST_P(ValueLabelHints, QLabelsUnlessIgnoredBothWays) {
    const HintRow& row = GetParam();
    ValueLabel value("21.46");
    QLabel plain("21.46");
    for (QLabel* l : {static_cast<QLabel*>(&value), &plain}) {
        make_tile_like(*l);
        l->setSizePolicy(row.h, row.v);
        l->setFont(mono_bold());
    }
    ASSERT_TRUE(plain.sizeHint().isValid());
    if (row.labels) {
        EXPECT_EQ(value.sizeHint(), plain.sizeHint());
        EXPECT_EQ(value.minimumSizeHint(), plain.minimumSizeHint());
    } else {
        EXPECT_FALSE(value.sizeHint().isValid());
        EXPECT_FALSE(value.minimumSizeHint().isValid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ValueLabelHints,
    ::testing::Values(
        HintRow{"IgnoredBoth", QSizePolicy::Ignored, QSizePolicy::Ignored, false},
        HintRow{"IgnoredWidthOnly", QSizePolicy::Ignored, QSizePolicy::Preferred, true},
        HintRow{"IgnoredHeightOnly", QSizePolicy::Preferred, QSizePolicy::Ignored, true},
        HintRow{"Preferred", QSizePolicy::Preferred, QSizePolicy::Preferred, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The ink of a rendered label: the rectangle of the pixels that differ from
// its top-left pixel (the background), and the darkest of them.
struct Ink {
    QRect box;
    int darkest = 255;
};
Ink ink(const QImage& image) {
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    const QRgb ground = img.pixel(0, 0);
    Ink k;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != ground) {
                k.box |= QRect(x, y, 1, 1);
                k.darkest = std::min(k.darkest, qGray(img.pixel(x, y)));
            }
    return k;
}

// The value drawn without its text document looks as QLabel draws it with
// one: a QLabel with the same properties, font and size puts the same ink in
// the same place (its document may place the line a fraction of a pixel
// lower), with and without the light style sheet. Each row is one of the
// layouts QLabel gives a text; a frame's own ink counts too.
struct LayoutRow {
    const char* name;
    QString text;
    std::function<void(QLabel&)> set;
};

class ValueLabelDrawing : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(ValueLabelDrawing, LooksAsQLabelDrawsIt) {
    for (const bool styled : {false, true}) {
        SCOPED_TRACE(styled ? "light style sheet" : "no style sheet");
        if (styled) qApp->setStyleSheet(vornconfig::light_style_sheet());
        ValueLabel value;
        QLabel ref;
        for (QLabel* l : {static_cast<QLabel*>(&value), &ref}) {
            make_tile_like(*l);
            l->setFont(mono_bold(28));
            GetParam().set(*l);
            l->setText(GetParam().text);
            l->resize(420, 120);
        }
        const QImage drawn = value.grab().toImage();
        const QImage theirs_image = ref.grab().toImage();
        const Ink mine = ink(drawn), theirs = ink(theirs_image);
        ASSERT_FALSE(mine.box.isEmpty());
        EXPECT_EQ(mine.box.left(), theirs.box.left());
        EXPECT_EQ(mine.box.right(), theirs.box.right());
        EXPECT_LE(std::abs(mine.box.top() - theirs.box.top()), 1);
        EXPECT_LE(std::abs(mine.box.bottom() - theirs.box.bottom()), 1);
        EXPECT_EQ(mine.darkest, theirs.darkest);
        EXPECT_EQ(drawn.pixel(0, 0), theirs_image.pixel(0, 0)) << "the background";

        // A selection is QLabel's to draw.
        if (value.textInteractionFlags() & Qt::TextSelectableByMouse) {
            value.setSelection(1, 3);
            EXPECT_TRUE(value.grab().toImage() != drawn) << "the selection is drawn";
        }
        qApp->setStyleSheet(QString());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ValueLabelDrawing,
    ::testing::Values(
        LayoutRow{"Tile", "-1013.25", [](QLabel&) {}},
        LayoutRow{"MarginAndIndentRight", "-1013.25",
                  [](QLabel& l) {
                      l.setMargin(7);
                      l.setIndent(30);
                  }},
        LayoutRow{"IndentLeftTop", "21.5",
                  [](QLabel& l) {
                      l.setAlignment(Qt::AlignLeft | Qt::AlignTop);
                      l.setIndent(25);
                  }},
        LayoutRow{"IndentBottomCentred", "21.5",
                  [](QLabel& l) {
                      l.setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
                      l.setIndent(20);
                  }},
        // A frame and no indent of its own: half an "x" less the margin.
        LayoutRow{"FrameWithoutIndent", "21.5",
                  [](QLabel& l) {
                      l.setFrameShape(QFrame::Box);
                      l.setLineWidth(3);
                      l.setMargin(1);
                      l.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                  }},
        // A text that starts right to left turns a leading alignment round,
        // and its indent with it. (A selectable QLabel lays its text out in a
        // document that takes the indent's side from the label's direction
        // instead; the value label draws as QLabel draws a text that cannot
        // be selected, so these rows compare with that.)
        LayoutRow{"RightToLeftLeading", QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD 12"),
                  [](QLabel& l) {
                      l.setTextInteractionFlags(Qt::NoTextInteraction);
                      l.setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
                      l.setIndent(15);
                  }},
        LayoutRow{"RightToLeftAbsoluteLeft", QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD 12"),
                  [](QLabel& l) {
                      l.setTextInteractionFlags(Qt::NoTextInteraction);
                      l.setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter);
                      l.setIndent(15);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
