#pragma once

#include <QString>

class QMimeData;

namespace patch_app {

// The field a drop lands on, as far as the drop cares.
enum class DropSpot { elsewhere, source_dir, target_dir };

// The field a dropped path fills.
enum class DropField { none, patch_file, source_dir, target_dir };

struct PathDrop {
    DropField field = DropField::none;
    QString path;
};

// One local path, dropped on the spot or given when the program starts (which lands
// elsewhere): a file fills the patch file wherever it lands; a folder fills the folder field it
// lands on, else the source folder. A path that does not exist is refused with DropField::none.
PathDrop interpret_path(const QString& path, DropSpot spot);

// One local file or folder as interpret_path takes it. Anything else (several items, a remote
// address) is refused with DropField::none.
PathDrop interpret_drop(const QMimeData& data, DropSpot spot);

}  // namespace patch_app
