#include "core/tx/full_log_advice.h"

#include <string>

namespace morvid {
namespace {

// A log grows only while it holds no records: checkpoint() empties it.
constexpr const char* kGrowLog = "grow the log with checkpoint() and vacuum(min_wal_size=...)";
constexpr const char* kCheckpointsOff = "call checkpoint(), as automatic checkpoints are off, and ";

}  // namespace

DbError full_log_error(FullLogAt where, bool auto_checkpoint) {
  const auto advice = [&](const std::string& done, const std::string& smaller) {
    if (!auto_checkpoint) return done + "; " + kCheckpointsOff + smaller + " if one alone does not fit";
    return done + "; " + smaller + ", or " + kGrowLog;
  };
  // Where the caller has no transaction open: with automatic checkpoints,
  // only the open transactions' records (which a checkpoint carries over)
  // leave the log no room.
  const auto outside_transactions = [&](const std::string& done) {
    if (!auto_checkpoint) return done + "; call checkpoint(), as automatic checkpoints are off";
    return done + "; commit or roll back the open transactions, or " + kGrowLog;
  };
  std::string text;
  switch (where) {
    case FullLogAt::Begin:
      text = outside_transactions("the transaction is not begun");
      break;
    case FullLogAt::Write:
      // The usual advice (the error's own) while automatic checkpoints run.
      if (!auto_checkpoint) {
        text = "roll back the transaction and call checkpoint(), as automatic checkpoints are off; commit in "
               "smaller transactions if one alone does not fit";
      }
      break;
    case FullLogAt::Commit:
      text = advice("the transaction is rolled back", "commit in smaller transactions");
      break;
    case FullLogAt::OwnTransaction:
      text = advice("the call ran in a transaction of its own, which is rolled back", "pass fewer items per call");
      break;
    case FullLogAt::Import:
      text = advice("the batches before the one that did not fit are committed, and that one is rolled back",
                    "import with a smaller batch_size");
      break;
    case FullLogAt::Name:
      text = outside_transactions("the name is not defined");
      break;
    case FullLogAt::NameInTransaction:
      // checkpoint() is refused while the caller's transaction is open.
      text = auto_checkpoint ? outside_transactions("the name is not defined")
                             : "the name is not defined; roll back the transaction and call checkpoint(), as "
                               "automatic checkpoints are off";
      break;
  }
  return DbError::make(DbError::Kind::WalBufferFull, std::move(text));
}

}  // namespace morvid
