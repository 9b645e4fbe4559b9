#include "ui/qt_translation.hpp"

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

// Outside any namespace, as Q_INIT_RESOURCE requires. A static Qt links the resource from a
// static library only when something names it.
static void init_qt_translation_resource() {
    Q_INIT_RESOURCE(qt_translations);
}

namespace patch_app {

bool install_qt_translation(QCoreApplication& application) {
    init_qt_translation_resource();
    auto* translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral(":/patch_app/translations/qtbase_zh_CN.qm")) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

}  // namespace patch_app
