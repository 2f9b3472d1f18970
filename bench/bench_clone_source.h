// The bench source that the clone benchmarks share (about 820 MB of data and indexes at the
// default BENCH_CLONE_MB of 300).
#pragma once

#include "bench_server.h"
#include "mysql_fixture.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tarnwell::bench {

inline constexpr const char* kCloneSource = "tw_bench_clone_src";

// About 500 B a row in each of its two tables.
inline std::uint64_t clone_source_rows(std::uint64_t megabytes) {
  return megabytes * 1000;
}

// Text, binary, integers and secondary indexes, in two tables of about the same size.
inline void ensure_clone_source(std::uint64_t megabytes) {
  const std::uint64_t rows = clone_source_rows(megabytes);
  ensure_database(
      kCloneSource, fmt::format("items_{}", rows), rows,
      {fmt::format("CREATE TABLE `{}`.`items_{}` (id INT PRIMARY KEY, qty INT, price BIGINT, "
                   "name VARCHAR(64), note TEXT, KEY (name), KEY (qty, price)) ENGINE=InnoDB",
                   kCloneSource, rows),
       fmt::format("INSERT INTO `{0}`.`items_{1}` SELECT seq, seq % 1000, seq * 7919, "
                   "CONCAT('item-', seq % 50021), CONCAT_WS(' ', SHA2(seq, 512), 'it''s', "
                   "REPEAT(CONCAT('line\\n', seq % 89), 1 + seq % 13)) FROM `{0}`.seq_1_to_{1}",
                   kCloneSource, rows),
       fmt::format("CREATE TABLE `{}`.`payloads_{}` (id INT PRIMARY KEY, kind SMALLINT, data "
                   "BLOB, KEY (kind)) ENGINE=InnoDB",
                   kCloneSource, rows),
       fmt::format("INSERT INTO `{0}`.`payloads_{1}` SELECT seq, seq % 17, "
                   "CONCAT(UNHEX(SHA2(seq, 512)), UNHEX(SHA2(seq + 1, 512)), UNHEX(SHA2(seq + 2, "
                   "512)), UNHEX(SHA2(seq + 3, 512))) FROM `{0}`.seq_1_to_{1}",
                   kCloneSource, rows)});
}

}  // namespace tarnwell::bench
