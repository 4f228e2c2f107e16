// Qt's runtime folder for a test program. On a build machine XDG_RUNTIME_DIR
// is mostly unset, and Qt then makes /tmp/runtime-<user>, which outlives the
// test; a private one in the temporary folder goes with the program.
#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

class PrivateRuntimeDir {
public:
    PrivateRuntimeDir() {
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && dir_.isValid())
            qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    }

private:
    QTemporaryDir dir_;
};
