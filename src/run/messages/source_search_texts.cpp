/*
 * Builds the Chinese one-line messages that say where the game data or the configuration was
 * found; a count of 1 names the folder alone, while other counts also give the number and call it
 * the first.
 */
#include "run/messages/source_search_texts.hpp"

namespace patch_app {

std::string found_sources_note(std::size_t count, const std::string& folder) {
    if (count == 1) {
        return "已找到游戏数据目录: " + folder;
    }
    return "找到 " + std::to_string(count) + " 个可能的游戏数据目录，已填入第一个: " + folder;
}

std::string chosen_sources_line(std::size_t count, const std::string& folder) {
    if (count == 1) {
        return "已找到游戏数据目录: " + folder;
    }
    return "找到 " + std::to_string(count) + " 个可能的游戏数据目录，使用第一个: " + folder;
}

std::string config_beside_patch_note(const std::string& folder) {
    return "当前文件夹和程序所在文件夹都没有 patch_app_config.json，已读取补丁所在文件夹的配置: " +
           folder;
}

}  // namespace patch_app
