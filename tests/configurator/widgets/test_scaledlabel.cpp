/*
 * Tests how ScaledLabel picks the largest point size whose text fits its contents, less a margin
 * in width. WatchedLabel replaces the measuring step, so the order and number of the sizes tried
 * can be checked without depending on a font. Further cases use real font metrics and confirm the
 * result by measuring the next larger size. The last ones fix when a fit happens: on scaleFont()
 * and on a resize event, but not on setText().
 */
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QSizePolicy>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "configurator/scaledlabel.h"

namespace {

// Records every size the search measures; the answer comes from `rule`
// (default: the real font metrics).
class WatchedLabel : public ScaledLabel {
  public:
    using ScaledLabel::ScaledLabel;
    std::vector<int> sizes;
    // Left empty, it lets the real metrics answer.
    std::function<QRect(const QFont&, const QRect&, const QString&)> rule;
    void fit(int w, int h) {
        resize(w, h);
        // Cleared after the resize, so that only the measurements of the explicit scaleFont() call
        // below remain.
        sizes.clear();
        scaleFont();
    }

  protected:
    QRect measure(const QFont& font, const QRect& target, const QString& text) const override {
        // measure() is const in the base class, so recording the size needs the cast. Labels in
        // these tests are never const objects, which keeps the write valid.
        const_cast<WatchedLabel*>(this)->sizes.push_back(font.pointSize());
        return rule ? rule(font, target, text) : ScaledLabel::measure(font, target, text);
    }
};

// A zero-sized rectangle fits every target except one whose width limit is negative, which drives
// the search to its upper end.
QRect fits_always(const QFont&, const QRect&, const QString&) {
    return QRect(0, 0, 0, 0);
}

// The Ignored policy stops a layout from sizing the label by its text; the size comes from
// resize() instead.
void make_tile_like(QLabel& l) {
    l.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    l.setFrameShape(QFrame::NoFrame);
    l.setTextFormat(Qt::PlainText);
    l.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

QFont mono_bold() {
    QFont f("DejaVu Sans Mono");
    f.setBold(true);
    return f;
}

TEST(ScaledLabel, MarginIsFifteen) {
    EXPECT_EQ(scaledlabel::W_MARGIN, 15);
}

struct HeightRow {
    const char* name;
    int height;
    std::vector<int> expected_sizes;  // measured sizes, in order
    int expected_point_size;
};

class ScaledLabelHeights : public ::testing::TestWithParam<HeightRow> {};

TEST_P(ScaledLabelHeights, BisectionSteps) {
    const HeightRow& r = GetParam();
    WatchedLabel l("12.34");
    make_tile_like(l);
    l.rule = fits_always;
    l.fit(300, r.height);
    EXPECT_EQ(l.sizes, r.expected_sizes);
    EXPECT_EQ(l.font().pointSize(), r.expected_point_size);
}

// The sizes follow a bisection between 1, taken as fitting, and the height, taken as too big. For
// height 10: (1+10)/2 = 5 fits, then (5+10)/2 = 7, then 8, then 9, where the bounds are neighbours
// and the search ends. Heights 0 and 2 leave nothing between the bounds, so nothing is measured
// and the size is 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaledLabelHeights,
    ::testing::Values(HeightRow{"zero", 0, {}, 1}, HeightRow{"two", 2, {}, 1},
                      HeightRow{"three", 3, {2}, 2}, HeightRow{"ten", 10, {5, 7, 8, 9}, 9},
                      HeightRow{"forty", 40, {20, 30, 35, 37, 38, 39}, 39},
                      HeightRow{"hundred", 100, {50, 75, 87, 93, 96, 98, 99}, 99}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaledLabel, ThreeHighFallsBackToOneWhenTwoIsTooBig) {
    WatchedLabel l("x");
    l.rule = [](const QFont&, const QRect& t, const QString&) {
        // One pixel taller than the target, so every size is refused. Size 1 is the fallback and
        // is not measured.
        return QRect(0, 0, 1, t.height() + 1);
    };
    l.fit(300, 3);
    EXPECT_EQ(l.sizes, std::vector<int>{2});
    EXPECT_EQ(l.font().pointSize(), 1);
}

TEST(ScaledLabel, MeasurementCountIsCeilLog2OfHeightLessOne) {
    // The range of h - 1 sizes is halved each time. For h = 10 that is 9, and the smallest power
    // of two not below it is 16, so 4 measurements; h = 1025 needs 10. Values such as 9 and 10 lie
    // on either side of a step.
    for (int h : {3, 4, 5, 9, 10, 17, 33, 200, 1025}) {
        WatchedLabel l("x");
        l.rule = fits_always;
        l.fit(300, h);
        int expected = 0;
        while ((1 << expected) < h - 1) ++expected;
        EXPECT_EQ(static_cast<int>(l.sizes.size()), expected) << "height " << h;
        EXPECT_EQ(l.font().pointSize(), h - 1) << "height " << h;
    }
}

TEST(ScaledLabel, NarrowContentsGiveSizeOne) {
    // Under 15 pixels the width limit is negative: even the empty text does not fit.
    WatchedLabel l("");
    make_tile_like(l);
    l.rule = fits_always;
    // The limit is 14 - 15 = -1, and a measured width of 0 is still larger. At width 15 the limit
    // is 0, so the same text passes and the size rises to 99.
    l.fit(14, 100);
    EXPECT_FALSE(l.sizes.empty());
    EXPECT_EQ(l.font().pointSize(), 1);
    // At exactly 15 only a text of zero measured width passes.
    l.fit(15, 100);
    EXPECT_EQ(l.font().pointSize(), 99);
}

TEST(ScaledLabel, NarrowContentsWithRealMetrics) {
    ScaledLabel l("1.5");
    make_tile_like(l);
    l.setFont(mono_bold());
    l.resize(14, 80);
    l.scaleFont();
    EXPECT_EQ(l.font().pointSize(), 1);
}

TEST(ScaledLabel, FrameAndMarginsNarrowTheTarget) {
    WatchedLabel l("x");
    l.setContentsMargins(0, 0, 10, 0);
    QRect seen;
    l.rule = [&](const QFont&, const QRect& t, const QString&) {
        seen = t;
        return QRect(0, 0, 0, 0);
    };
    l.fit(100, 50);
    EXPECT_EQ(seen, l.contentsRect());
    // The right margin takes 10 of the 100 pixels. The target handed to measure() is not yet
    // reduced by W_MARGIN.
    EXPECT_EQ(seen.width(), 90);
}

TEST(ScaledLabel, RealFontFitsAndKeepsFamilyAndBold) {
    // Without this font Qt would silently substitute another, and the metrics below would mean
    // something else.
    ASSERT_TRUE(QFontDatabase::families().contains("DejaVu Sans Mono"))
        << "fonts-dejavu-core missing";
    ScaledLabel l("1234567.89");
    make_tile_like(l);
    l.setFont(mono_bold());
    l.resize(400, 200);
    l.scaleFont();
    const QFont f = l.font();
    EXPECT_EQ(f.family(), "DejaVu Sans Mono");
    EXPECT_TRUE(f.bold());
    const int size = f.pointSize();
    ASSERT_GT(size, 1);
    const QRect target = l.contentsRect();
    QFont bigger = f;
    // Measuring one point more proves the size is the largest that fits, not just one that does.
    bigger.setPointSize(size + 1);
    const QRect at = QFontMetrics(f).boundingRect(target, Qt::AlignRight, l.text());
    const QRect above = QFontMetrics(bigger).boundingRect(target, Qt::AlignRight, l.text());
    EXPECT_LE(at.width(), target.width() - scaledlabel::W_MARGIN);
    EXPECT_LE(at.height(), target.height());
    // A one-line ten-character value in a wide-enough tile is limited by its width.
    EXPECT_GT(above.width(), target.width() - scaledlabel::W_MARGIN);
}

TEST(ScaledLabel, TwoLinesAreLimitedByTheHeight) {
    ScaledLabel one("12");
    ScaledLabel two("12\n34");
    for (ScaledLabel* l : {&one, &two}) {
        make_tile_like(*l);
        l->setFont(mono_bold());
        l->resize(600, 120);
        l->scaleFont();
    }
    // Same width, height and font, so the second line alone accounts for the smaller size.
    EXPECT_LT(two.font().pointSize(), one.font().pointSize());
    const QRect target = two.contentsRect();
    QFont bigger = two.font();
    bigger.setPointSize(two.font().pointSize() + 1);
    const QRect above = QFontMetrics(bigger).boundingRect(target, Qt::AlignRight, two.text());
    EXPECT_GT(above.height(), target.height());
    EXPECT_LE(above.width(), target.width() - scaledlabel::W_MARGIN);
}

TEST(ScaledLabel, SetTextDoesNotRefit) {
    ScaledLabel l("1.0");
    make_tile_like(l);
    l.setFont(mono_bold());
    l.resize(300, 100);
    l.scaleFont();
    const int fitted = l.font().pointSize();
    l.setText("123456789012345");
    // A new text keeps the old font size, even if it no longer fits, until scaleFont() or a resize
    // event runs the search again.
    EXPECT_EQ(l.font().pointSize(), fitted);
    l.scaleFont();
    EXPECT_LT(l.font().pointSize(), fitted);
}

TEST(ScaledLabel, RefitIsStable) {
    ScaledLabel l("-12.5");
    make_tile_like(l);
    l.setFont(mono_bold());
    l.resize(250, 90);
    l.scaleFont();
    const int first = l.font().pointSize();
    l.scaleFont();
    // The outcome must depend on the label's size and text, not on the font size left by the
    // previous fit.
    EXPECT_EQ(l.font().pointSize(), first);
}

TEST(ScaledLabel, ResizeEventRefits) {
    WatchedLabel l("42");
    l.rule = fits_always;
    l.resize(200, 40);
    l.show();
    // A widget that is not shown gets no resize event, so the label is shown and its first events
    // are handled before the record is cleared. What follows then comes from the second resize
    // alone, and gives the same steps as height 10 in the table.
    QCoreApplication::processEvents();
    l.sizes.clear();
    l.resize(200, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(l.sizes, (std::vector<int>{5, 7, 8, 9}));
    EXPECT_EQ(l.font().pointSize(), 9);
}

}  // namespace
