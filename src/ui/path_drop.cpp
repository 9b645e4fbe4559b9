/*
 * Sorts a path into an input field by asking the file system whether it is a folder or a file; a
 * drop is first reduced to its single local path.
 */
#include "ui/path_drop.hpp"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QMimeData>
#include <QUrl>

namespace patch_app {

PathDrop interpret_path(const QString& given, DropSpot spot) {
    if (given.isEmpty()) {
        return {};  // QFileInfo would take it for the current folder
    }
    // Works on the text alone: "/a/b/../c/" becomes "/a/c".
    const QString path = QDir::cleanPath(given);
    const QFileInfo info(path);
    if (info.isDir()) {
        switch (spot) {
            case DropSpot::target_dir:
                return {DropField::target_dir, path};
            case DropSpot::source_dir:
            case DropSpot::elsewhere:
                return {DropField::source_dir, path};
        }
    }
    if (info.isFile()) {
        return {DropField::patch_file, path};
    }
    return {};
}

PathDrop interpret_drop(const QMimeData& data, DropSpot spot) {
    const QList<QUrl> urls = data.urls();
    // The size test must come first, since front() on an empty list, as from a drop without URLs,
    // is undefined.
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return {};
    }
    return interpret_path(urls.front().toLocalFile(), spot);
}

}  // namespace patch_app
