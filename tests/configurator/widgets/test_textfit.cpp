// Fitted texts: the pieces from outside kept apart in their writing
// direction, on the label and in its tool tip, and the whole text without the
// marks; where QLabel lays a text out.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTextDocumentFragment>
#include <string>

#include "configurator/textfit.h"
#include "tests/configurator/visual_order.h"

namespace {

using textfit::Span;

const QChar kFsi(0x2068), kPdi(0x2069);
// A sensor name that opens a right-to-left override and never closes it.
const QString kName = QStringLiteral("Tw4") + QChar(0x202E) + QStringLiteral("x");

std::vector<Span> name_line() {
    return {Span{kName, true}, Span{QStringLiteral(" ("), false, true}, Span{QStringLiteral("VTH")},
            Span{QStringLiteral("/4660)"), false, true}};
}

struct FormatRow {
    const char* name;
    Qt::TextFormat format;
};

class TextFitIsolation : public ::testing::TestWithParam<FormatRow> {};

TEST_P(TextFitIsolation, AnUnclosedOverrideEndsWithItsPiece) {
    QLabel label;
    label.setTextFormat(GetParam().format);
    textfit::setFittedText(&label, name_line());
    const bool rich = GetParam().format != Qt::PlainText;
    const QString expected =
        rich ? QString("<b>") + kFsi + kName + kPdi + "</b> (" + kFsi + "VTH" + kPdi + "/4660)"
             : kFsi + kName + kPdi + " (" + kFsi + "VTH" + kPdi + "/4660)";
    EXPECT_EQ(label.text(), expected);
    EXPECT_EQ(true, visualorder::readsLeftToRight(label, "4660"));
    EXPECT_EQ(true, visualorder::readsLeftToRight(label, " ("));
    // The check sees the fault: the same line without the marks shows the
    // number turned round.
    QString unmarked = label.text();
    unmarked.remove(kFsi).remove(kPdi);
    EXPECT_EQ(false, visualorder::readsLeftToRight(unmarked, rich, label.font(), "4660"));
    EXPECT_EQ(textfit::fullText(&label), kName + " (VTH/4660)") << "the whole text has no marks";
}

INSTANTIATE_TEST_SUITE_P(Formats, TextFitIsolation,
                         ::testing::Values(FormatRow{"Auto", Qt::AutoText},
                                           FormatRow{"Rich", Qt::RichText},
                                           FormatRow{"Plain", Qt::PlainText}),
                         [](const auto& info) { return std::string(info.param.name); });

// A label `width` pixels wide in a shown window: a label not shown keeps its
// whole text.
struct ShownLabel {
    explicit ShownLabel(int width) {
        label->resize(width, 30);
        window.show();
    }
    QWidget window;
    QLabel* label = new QLabel(&window);
};

// A label too narrow for its text: the cut pieces keep their marks, and the
// tool tip holds the whole text with each outside piece kept apart too.
TEST(TextFit, CutPiecesAndTheToolTipStayIsolated) {
    ShownLabel shown(120);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.window));
    QLabel* label = shown.label;
    std::vector<Span> spans = name_line();
    spans[0].text = kName + QString(200, u'N');
    textfit::setFittedText(label, spans);
    ASSERT_FALSE(label->toolTip().isEmpty()) << "the name is cut";
    EXPECT_TRUE(label->text().startsWith(QString("<b>") + kFsi + "Tw4"))
        << label->text().toStdString();
    EXPECT_TRUE(label->text().contains(QString::fromUtf8("\u2026") + kPdi + "</b>"));
    EXPECT_EQ(true, visualorder::readsLeftToRight(*label, "4660")) << label->text().toStdString();
    const QString tip =
        QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText().remove(QChar(0x200B));
    EXPECT_EQ(tip, kFsi + spans[0].text + kPdi + " (" + kFsi + "VTH" + kPdi + "/4660)");
    EXPECT_EQ(true, visualorder::readsLeftToRight(label->toolTip(), true, label->font(), "4660"));
}

// A character beyond 16 bits is never split by the tool tip's break points.
TEST(TextFit, ToolTipBreaksNoCharacterInTwo) {
    ShownLabel shown(60);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.window));
    QLabel* label = shown.label;
    QString name;
    for (int i = 0; i < 30; ++i) name += QString::fromUtf8("\xF0\x9F\x8C\xA1");  // U+1F321
    textfit::setFittedText(label, {Span{name}});
    ASSERT_FALSE(label->toolTip().isEmpty());
    const QString tip = QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText();
    for (qsizetype i = 0; i < tip.size(); ++i) {
        if (tip.at(i).isHighSurrogate()) {
            ASSERT_LT(i + 1, tip.size());
            EXPECT_TRUE(tip.at(i + 1).isLowSurrogate()) << i;
            ++i;
        } else {
            EXPECT_FALSE(tip.at(i).isLowSurrogate()) << i;
        }
    }
}

// QLabel's text rectangle: margin on every side, the indent on the sides
// the alignment names in the given direction, half an "x" less the margin for
// a framed label without an indent of its own.
TEST(TextFit, TextRectIsQLabelsLayout) {
    QLabel l;
    l.resize(200, 100);
    l.setMargin(4);
    l.setIndent(10);
    l.setAlignment(Qt::AlignLeading | Qt::AlignTop);
    EXPECT_EQ(textfit::textRect(l, Qt::LeftToRight), QRect(QPoint(14, 14), QPoint(195, 95)));
    EXPECT_EQ(textfit::textRect(l, Qt::RightToLeft), QRect(QPoint(4, 14), QPoint(185, 95)));
    l.setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignBottom);
    EXPECT_EQ(textfit::textRect(l, Qt::RightToLeft), QRect(QPoint(14, 4), QPoint(195, 85)));
    l.setAlignment(Qt::AlignCenter);
    EXPECT_EQ(textfit::textRect(l, Qt::LeftToRight), QRect(QPoint(4, 4), QPoint(195, 95)));
    l.setIndent(-1);
    l.setFrameShape(QFrame::Box);
    l.setLineWidth(2);
    l.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int m = l.fontMetrics().horizontalAdvance(u'x') / 2 - 4;
    const QRect inner = l.contentsRect().adjusted(4, 4, -4, -4);
    EXPECT_EQ(textfit::textRect(l, Qt::LeftToRight), inner.adjusted(std::max(m, 0), 0, 0, 0));
}

}  // namespace
