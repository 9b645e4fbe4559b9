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

// One local file fills the patch file wherever it lands; one local folder fills the folder
// field it lands on, else the source folder. Anything else (several items, a remote address,
// a path that is gone) is refused with DropField::none.
PathDrop interpret_drop(const QMimeData& data, DropSpot spot);

}  // namespace patch_app
