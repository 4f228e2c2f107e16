/*
 * Checks the German catalogue both as the .ts source named by VORN_DE_TS and as the compiled
 * :/i18n/de.qm. read_ts turns a .ts file into Msg records, and check_catalogue compares them with
 * fixed counts and tables; for the compiled form lconvert first writes it back as .ts. Other tests
 * load the .qm with QTranslator, for given locales here and for the system locale in a child
 * process. The rest compare placeholders between source and translation, and let lupdate look for
 * texts in the code that the catalogue lacks.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <map>
#include <set>
#include <vector>

namespace {

struct Msg {
    QString context;
    QString source;
    QString translation;
    QString type;  // "unfinished", "vanished", "obsolete" or empty
};

// Returns one Msg for each translation element. The file gives the context's name first, then
// source and translation for each message, so the record is complete when the translation has been
// read. A file that cannot be opened fails the test and gives an empty list; broken XML fails it
// too, but what was read until then is returned.
std::vector<Msg> read_ts(const QString& path) {
    std::vector<Msg> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return out;
    }
    QXmlStreamReader xml(&f);
    QString context;
    Msg m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        const auto name = xml.name();
        if (name == u"context") {
            // Without this, messages of a context that has no name would be counted under the
            // context before it.
            context.clear();
        } else if (name == u"name") {
            context = xml.readElementText();
        } else if (name == u"message") {
            m = Msg{context, {}, {}, {}};
        } else if (name == u"source") {
            m.source = xml.readElementText();
        } else if (name == u"translation") {
            m.type = xml.attributes().value("type").toString();
            // By default readElementText treats a child element as an error; this way the text
            // inside it is read along.
            m.translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            out.push_back(m);
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return out;
}

// Messages per context, 143 in sum. The maps are compared as a whole, so a context that is new or
// gone fails as well, and a new message means raising its number here and the totals in
// check_catalogue.
const std::map<QString, int> kContexts = {{"CalibChannelConfig", 15},
                                          {"Calibration", 45},
                                          {"CalibrationMeasValReader", 5},
                                          {"Channelconfig", 17},
                                          {"VornConfigurator", 11},
                                          {"FwUpdater", 24},
                                          {"Help", 3},
                                          {"MainWindow", 9},
                                          {"MeasVal", 2},
                                          {"MeasValDialog", 3},
                                          {"Password", 2},
                                          {"PreCalibrationDialog", 2},
                                          {"Userconfig_1", 5}};

// The 14 messages with an empty translation; 143 less 14 leaves the 129 with text that
// check_catalogue expects. At run time they show their source.
const std::set<std::pair<QString, QString>> kUntranslated = {
    {"Channelconfig", "Form"},
    {"Channelconfig", "0"},
    {"Channelconfig", "1"},
    {"Channelconfig", QString::fromUtf8("+ x⋅")},
    {"Channelconfig", QString::fromUtf8("+ x² ⋅")},
    {"Channelconfig", QString::fromUtf8("+ x³ ⋅")},
    {"FwUpdater", "Dialog"},
    {"FwUpdater", "TextLabel"},
    {"Help", "Dialog"},
    {"MainWindow", "MainWindow"},
    {"MeasVal", "Form"},
    {"MeasVal", "TextLabel"},
    {"MeasValDialog", "%vs"},
    {"Userconfig_1", "Form"}};

struct Telling {
    const char* context;
    const char* source;
    const char* translation;
};
// Compared word for word, because the counts would not notice translations that were swapped.
const Telling kTelling[] = {
    {"Help", "Kiv VornConfigurator - Help", "Kiv VornConfigurator - Hilfe"},
    {"VornConfigurator", "v{} available", "v{} verfügbar"},
    {"CalibrationMeasValReader", "Calibration - Channel {channel}, Row {row}",
     "Kalibration - Kanal {channel}, Zeile {row}"},
    {"MainWindow", "Serial", "Seriennummer"},
    {"Password", "Enter password", "Passwort Eingabe"},
};

// Holds for both forms of the catalogue. The type marks are looked at for the source only, since a
// .qm does not store them. The checks do not stop at the first difference, so one run names them
// all.
void check_catalogue(const std::vector<Msg>& msgs, bool from_qm) {
    EXPECT_EQ(msgs.size(), 143u);
    std::map<QString, int> per_context;
    int with_text = 0;
    std::set<std::pair<QString, QString>> empty;
    std::set<std::pair<QString, QString>> keys;
    for (const Msg& m : msgs) {
        ++per_context[m.context];
        // insert says false for a pair that is already there. Context and source together form the
        // key: TextLabel, for one, occurs in both FwUpdater and MeasVal. A disambiguation comment
        // is not read, so two messages that differ in nothing else count as duplicates.
        EXPECT_TRUE(keys.insert({m.context, m.source}).second)
            << "duplicate " << m.context.toStdString() << ": " << m.source.toStdString();
        if (m.translation.isEmpty())
            empty.insert({m.context, m.source});
        else
            ++with_text;
        if (!from_qm) {
            EXPECT_TRUE(m.type.isEmpty())
                << "marked " << m.type.toStdString() << ": " << m.source.toStdString();
        }
    }
    EXPECT_EQ(per_context, kContexts);
    EXPECT_EQ(with_text, 129);
    EXPECT_EQ(empty, kUntranslated);
}

// lconvert is a program of its own and cannot open a path inside this program's resources, so it
// gets a real file. QFile::copy does not overwrite, so an earlier target has to go first.
QString copy_out(const QString& resource, const QString& dir) {
    const QString target = QDir(dir).filePath(QFileInfo(resource).fileName());
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(resource, target));
    return target;
}

// True only for a normal exit with code 0. A program that cannot be started or runs for over two
// minutes fails the test at once; the second wait lets the killed process end before p is
// destroyed. Error output is merged in, so output holds the tool's complaints too, but it is left
// unset when the tool did not finish.
bool run_tool(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return false;
    }
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(Catalogue, SourceHasAll143Messages) {
    check_catalogue(read_ts(VORN_DE_TS), false);
}

TEST(Catalogue, CompiledCatalogueReadBackWithLconvert) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QFile::exists(":/i18n/de.qm"));
    const QString qm = copy_out(":/i18n/de.qm", tmp.path());
    const QString ts = tmp.filePath("back.ts");
    QString out;
    ASSERT_TRUE(run_tool(VORN_LCONVERT, {"-i", qm, "-o", ts}, &out)) << out.toStdString();
    check_catalogue(read_ts(ts), true);
}

TEST(Catalogue, TellingRows) {
    QTranslator t;
    ASSERT_TRUE(t.load(":/i18n/de.qm"));
    for (const Telling& row : kTelling)
        EXPECT_EQ(t.translate(row.context, row.source), QString::fromUtf8(row.translation))
            << row.source;
    // The language is stored inside the catalogue; the file name says just de.
    EXPECT_EQ(t.language(), "de_DE");
}

TEST(Catalogue, UntranslatedShowTheirSource) {
    QTranslator t;
    ASSERT_TRUE(t.load(":/i18n/de.qm"));
    QCoreApplication::installTranslator(&t);
    for (const auto& [ctx, src] : kUntranslated) {
        const QByteArray c = ctx.toUtf8(), s = src.toUtf8();
        // An empty translation has to count as none, or these places would show nothing at all.
        EXPECT_EQ(QCoreApplication::translate(c.constData(), s.constData()), src) << s.constData();
    }
    EXPECT_EQ(QCoreApplication::translate("MeasValDialog", "not in the catalogue"),
              "not in the catalogue");
    // Proves that the translator is in use: without one, every check above would pass too, since
    // translate then returns the source.
    EXPECT_EQ(QCoreApplication::translate("Channelconfig", "Clear"),
              QString::fromUtf8("Zurücksetzen"));
    // The application object is shared by all tests, and those that follow must not see German
    // texts.
    QCoreApplication::removeTranslator(&t);
}

struct LocaleRow {
    const char* locale;
    bool loads;
};

class CatalogueLocale : public ::testing::TestWithParam<LocaleRow> {};

// load shortens the locale's name until a file fits, so de_CH and de_AT both arrive at de.qm. For
// fr_FR the search ends without a match, and load returns false.
TEST_P(CatalogueLocale, LoadsForGermanOnly) {
    QTranslator t;
    EXPECT_EQ(t.load(QLocale(GetParam().locale), QString(), QString(), ":/i18n/"),
              GetParam().loads);
}

INSTANTIATE_TEST_SUITE_P(Table, CatalogueLocale,
                         ::testing::Values(LocaleRow{"de_CH", true}, LocaleRow{"de_AT", true},
                                           LocaleRow{"de_DE", true}, LocaleRow{"fr_FR", false},
                                           LocaleRow{"fr", false}, LocaleRow{"en_US", false}),
                         [](const auto& info) { return std::string(info.param.locale); });

// Starts this same program with --load-system-catalogue, so that QLocale::system() sees a chosen
// environment from the start. The four variables are removed first, because an inherited LC_ALL or
// LANGUAGE could outrank what env sets. The result is the child's exit code, 0 for loaded and 1
// for not, or -1 when it crashed, did not start or took over 30 seconds; a broken child thus
// cannot pass for a missing catalogue.
int load_in_child(const QMap<QString, QString>& env) {
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (const char* k : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) pe.remove(k);
    for (auto it = env.begin(); it != env.end(); ++it) pe.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(pe);
    p.start(QCoreApplication::applicationFilePath(), {"--load-system-catalogue"});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(CatalogueSystemLocale, GermanAsSecondLanguage) {
    // LANGUAGE lists languages by preference. There is no catalogue for en_US, so the search moves
    // on to de.
    EXPECT_EQ(load_in_child({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "en_US:de"}}), 0);
}

TEST(CatalogueSystemLocale, NoGermanNoCatalogue) {
    EXPECT_EQ(load_in_child({{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr_FR:fr"}}), 1);
    // The counterpart: with LANGUAGE absent, LANG alone is enough to find German.
    EXPECT_EQ(load_in_child({{"LANG", "de_CH.UTF-8"}}), 0);
}

// Every "{}", "{channel}", "{row}", rich-text tag and "(*...)" pattern of a
// source stays in its translation: the windows fill them in afterwards.
TEST(Catalogue, TranslationsKeepPlaceholdersTagsAndPatterns) {
    // For "Calibration - Channel {channel}, Row {row}" this finds {channel} and {row}, and the
    // German text must give the same two in the same order. A new kind of field needs its own
    // alternative here, or its loss in a translation goes unnoticed.
    static const QRegularExpression token(R"(\{\}|\{channel\}|\{row\}|<[^<>]+>|\(\*[^()]*\))");
    for (const Msg& m : read_ts(VORN_DE_TS)) {
        if (m.translation.isEmpty()) continue;
        QStringList in_source, in_translation;
        for (auto it = token.globalMatch(m.source); it.hasNext();)
            in_source << it.next().captured();
        for (auto it = token.globalMatch(m.translation); it.hasNext();)
            in_translation << it.next().captured();
        if (!m.source.contains('<')) {
            // Placeholders in their order; tags may move with the wording.
            EXPECT_EQ(in_translation, in_source)
                << m.context.toStdString() << ": " << m.source.toStdString();
        } else {
            // Sorted lists compare which pieces occur and how often, not where: a text with two
            // <b> and one {} passes wherever the translation puts them.
            in_source.sort();
            in_translation.sort();
            EXPECT_EQ(in_translation, in_source)
                << m.context.toStdString() << ": " << m.source.toStdString();
            QStringList src_fields, tr_fields;
            for (const QString& t : std::as_const(in_source))
                if (t.startsWith('{')) src_fields << t;
            for (const QString& t : std::as_const(in_translation))
                if (t.startsWith('{')) tr_fields << t;
            EXPECT_EQ(tr_fields, src_fields);
        }
    }
}

// No window may bring a text that the catalogue lacks: lupdate over the whole
// configurator finds every (context, source) pair that the code translates.
TEST(Catalogue, LupdateFindsNothingMissing) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString scratch = tmp.filePath("scratch.ts");
    QString out;
    // The target is a new file in an empty directory, so it holds what lupdate found in the code
    // and no entries from the catalogue.
    ASSERT_TRUE(run_tool(VORN_LUPDATE,
                         {"-silent", "-no-obsolete", "-locations", "none", "-extensions",
                          "cpp,h,ui", VORN_CONFIGURATOR_DIR, "-ts", scratch},
                         &out))
        << out.toStdString();
    std::set<std::pair<QString, QString>> catalogue;
    for (const Msg& m : read_ts(VORN_DE_TS)) catalogue.insert({m.context, m.source});
    const std::vector<Msg> found = read_ts(scratch);
    std::set<std::pair<QString, QString>> found_keys;
    // Compared in one direction: a text in the code that the catalogue lacks fails, but a
    // catalogue entry that the code does not use passes.
    for (const Msg& m : found) {
        found_keys.insert({m.context, m.source});
        EXPECT_TRUE(catalogue.count({m.context, m.source}))
            << "not in the catalogue: context \"" << m.context.toStdString() << "\", source \""
            << m.source.toStdString() << "\"";
    }
    // The scan itself worked: it saw the forms and the help dialog.
    EXPECT_TRUE(found_keys.count({"Password", "Enter password"}));
    EXPECT_TRUE(found_keys.count({"Help", "Kiv VornConfigurator - Help"}));
    // The same 3 that kContexts gives for Help; both change together when the dialog gains a text.
    EXPECT_EQ(
        std::count_if(found.begin(), found.end(), [](const Msg& m) { return m.context == "Help"; }),
        3);
}

}  // namespace
