// Start-up of the configurator. The command line is ignored, also the
// toolkit's own options: the application object sees the program name only.
#include <QApplication>
#include <QLocale>
#include <QTranslator>
#include <exception>
#include <iostream>

#include "configurator/lightstyle.h"
#include "configurator/resources.h"
#include "configurator/vornconfigurator.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"

int main() {
    try {
        // Looks for the bridge library once; without it no bridge is listed.
        (void)vornlib::ZezuVerAdapterFT4222::is_supported();
        init_resources();
        vornlog::basicConfig();

        // QApplication keeps references to both for its whole life.
        static int argc = 1;
        static char name[] = "vornconfigurator";
        static char* argv[] = {name, nullptr};
        QApplication app(argc, argv);

        auto* translator = new QTranslator(&app);
        if (translator->load(QLocale::system(), QString(), QString(), QStringLiteral(":/i18n/")))
            QApplication::installTranslator(translator);
        app.setStyleSheet(vornconfig::light_style_sheet());
        QGuiApplication::setDesktopFileName(QStringLiteral("example.kiv.vornconfigurator"));

        VornConfigurator window;
        window.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::cerr << "vornconfigurator: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "vornconfigurator: unknown error during start-up" << std::endl;
    }
    return 1;
}
