#pragma once
// The logger's settings, the `Logger` section of the server configuration.
#include <cstdint>
#include <string>
#include <vector>

namespace qorm::log {

struct FileOutputConfig {
    bool Enable = false;
    std::string Filename;
    int64_t MaxSize = 0;     // megabytes; 0 means 100
    int64_t MaxAge = 0;      // days; 0 keeps backups regardless of age
    int64_t MaxBackups = 0;  // 0 keeps all
    bool LocalTime = false;
    bool Compress = false;
    std::string Level;
};

struct KafkaOutputConfig {
    bool Enable = false;
    std::string Topic;
    int32_t Partition = 0;
    std::vector<std::string> Addrs;
    std::string Level;
};

struct LogConfig {
    FileOutputConfig LogFileConfig;
    KafkaOutputConfig LogKafkaConfig;
    std::string Stdout;
    std::string Level;
};

}  // namespace qorm::log
