// The cold-start benchmark's yardstick: a Qt program that shows one empty
// main window and runs its event loop, nothing else.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setObjectName(QStringLiteral("MainWindow"));  // the name the driver reports
    window.show();
    return QApplication::exec();
}
