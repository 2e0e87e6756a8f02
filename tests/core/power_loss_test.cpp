// A power loss at every write and every sync of the operations that change
// the file: the commit, the three kinds of checkpoint, vacuum and close. The
// power goes at the n-th write (or sync) of the operation, for n = 1, 2, ...
// until the operation gets through without it; everything written since the
// last successful sync is then dropped, and the file must open with every
// acknowledged commit and nothing else.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/maintenance/auto_checkpoint.h"
#include "core/single_file/db_internal.h"
#include "platform/power_loss_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

constexpr uint32_t kValueKey = 1;

class PowerLossTest : public SingleFileTest {};

// The committed nodes and their values, as acknowledged.
using Model = std::map<uint64_t, int64_t>;

Status commit_node(SingleFileDB& db, Model& model, int64_t value) {
  MORVID_TRY(db.begin_tx(false, false));
  auto id = db.tx_create_node(std::nullopt);
  if (!id) {
    (void)db.rollback_tx();
    return fail(id.error());
  }
  if (auto set = db.tx_set_node_prop(*id, kValueKey, PropertyValue::integer(value)); !set) {
    (void)db.rollback_tx();
    return set;
  }
  if (auto done = db.commit_tx(); !done) return fail(done.error());
  model[*id] = value;
  return {};
}

Status delete_node(SingleFileDB& db, Model& model, uint64_t id) {
  MORVID_TRY(db.begin_tx(false, false));
  if (auto st = db.tx_delete_node(id); !st) {
    (void)db.rollback_tx();
    return st;
  }
  if (auto done = db.commit_tx(); !done) return fail(done.error());
  model.erase(id);
  return {};
}

void expect_model(const SingleFileDB& db, const Model& model, uint64_t ids_up_to) {
  for (uint64_t id = 1; id <= ids_up_to; ++id) {
    auto it = model.find(id);
    ASSERT_EQ(db.tx_node_exists(id), it != model.end()) << "node " << id;
    if (it == model.end()) continue;
    auto v = db.tx_get_node_prop(id, kValueKey);
    ASSERT_TRUE(v) << "node " << id;
    EXPECT_EQ(*v, PropertyValue::integer(it->second)) << "node " << id;
  }
}

struct Operation {
  const char* name;
  // Runs the operation on an open database; takes the database when it
  // closes it. Adds what it acknowledges to the model.
  std::function<Status(std::unique_ptr<SingleFileDB>&, Model&)> run;
  bool auto_checkpoint = false;
};

TEST_F(PowerLossTest, NothingAcknowledgedIsLostAtAnyWriteOrSync) {
  const std::vector<Operation> operations = {
      {"commit", [](auto& db, Model& m) { return commit_node(*db, m, 100); }},
      {"blocking checkpoint", [](auto& db, Model&) { return db->checkpoint(); }},
      {"background checkpoint", [](auto& db, Model&) { return db->background_checkpoint(); }},
      // It carries an open transaction over, which must not come back.
      {"automatic checkpoint",
       [](auto& db, Model&) -> Status {
         MORVID_TRY(db->begin_tx(false, false));
         MORVID_TRY(db->tx_create_node(std::nullopt));
         return run_automatic_checkpoint(db_state(*db));
       },
       true},
      {"vacuum", [](auto& db, Model&) { return db->vacuum(true, std::nullopt); }},
      // The log holds records: folded first, then the log shrinks and the
      // snapshot moves.
      {"vacuum resizing the log", [](auto& db, Model&) { return db->vacuum(true, 4096); }},
      {"close", [](auto& db, Model&) { return SingleFileDB::close(std::move(db)); }},
  };
  for (const Operation& op : operations) {
    for (const FileOp kind : {FileOp::Write, FileOp::Sync}) {
      bool cut = true;
      uint64_t n = 1;
      for (; cut; ++n) {
        SCOPED_TRACE(std::string(op.name) + (kind == FileOp::Write ? ", write " : ", sync ") + std::to_string(n));
        ASSERT_LT(n, 200u) << "the operation never ends";
        std::filesystem::remove(path("db.morvid"));
        PowerLossEnv env;
        SingleFileOpenOptions o = small_options();
        o.env = &env;
        o.auto_checkpoint = false;
        Model model;
        auto db = open_db(o);
        ASSERT_TRUE(db);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(commit_node(*db, model, i));
        ASSERT_TRUE(db->checkpoint());
        ASSERT_TRUE(delete_node(*db, model, 2));
        for (int i = 6; i < 9; ++i) ASSERT_TRUE(commit_node(*db, model, i));

        env.cut_at(kind, n);
        (void)op.run(db, model);
        cut = env.power_lost();
        db.reset();  // the process ends with the power
        ASSERT_TRUE(env.restore_synced());

        o.env = nullptr;
        o.wal_size.reset();  // the file's: a vacuum may have resized the log
        db = open_db(o);
        ASSERT_TRUE(db);
        expect_model(*db, model, 12);
        ASSERT_TRUE(commit_node(*db, model, 200));
        close_db(std::move(db));
        db = open_db(o);
        ASSERT_TRUE(db);
        expect_model(*db, model, 12);
        close_db(std::move(db));
      }
      EXPECT_GT(n, 2u) << op.name << ": the power never went during it";
    }
  }
}

// Sync full: a name whose id was returned is on stable storage, as an
// acknowledged commit is. The power goes at the n-th write (or sync) of three
// name definitions in a row, or just after them: every name returned is there
// after the reopen with its id, and one whose call failed is not.
TEST_F(PowerLossTest, ANameWhoseIdWasReturnedSurvivesAPowerLoss) {
  struct Defined {
    NameKind kind;
    std::string name;
    std::optional<uint32_t> id;  // none: the call failed
  };
  const auto id_of = [](SingleFileDB& db, NameKind kind, const std::string& name) {
    switch (kind) {
      case NameKind::Label: return db.label_id_by_name(name);
      case NameKind::Etype: return db.etype_id_by_name(name);
      case NameKind::Propkey: return db.propkey_id_by_name(name);
    }
    return std::optional<uint32_t>{};
  };
  for (const FileOp kind : {FileOp::Write, FileOp::Sync}) {
    bool cut = true;
    uint64_t n = 1;
    for (; cut; ++n) {
      SCOPED_TRACE(std::string(kind == FileOp::Write ? "write " : "sync ") + std::to_string(n));
      ASSERT_LT(n, 100u) << "the definitions never end";
      std::filesystem::remove(path("db.morvid"));
      PowerLossEnv env;
      SingleFileOpenOptions o = small_options();
      o.env = &env;
      o.sync_mode = SyncMode::Full;
      Model model;
      auto db = open_db(o);
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_node(*db, model, 1));
      ASSERT_TRUE(db->label_get_or_create("old"));

      env.cut_at(kind, n);
      std::vector<Defined> defined = {{NameKind::Label, "admin", {}},
                                      {NameKind::Etype, "knows", {}},
                                      {NameKind::Propkey, "age", {}}};
      for (Defined& d : defined) {
        Result<uint32_t> id = d.kind == NameKind::Label   ? db->label_get_or_create(d.name)
                              : d.kind == NameKind::Etype ? db->etype_get_or_create(d.name)
                                                          : db->propkey_get_or_create(d.name);
        if (id) d.id = *id;
      }
      cut = env.power_lost();
      if (!cut) env.cut_at(FileOp::Write, 1);  // goes at the close's first write
      db.reset();
      ASSERT_TRUE(env.restore_synced());

      o.env = nullptr;
      db = open_db(o);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->label_id_by_name("old"), 1u);
      for (const Defined& d : defined) EXPECT_EQ(id_of(*db, d.kind, d.name), d.id) << d.name;
      expect_model(*db, model, 4);
      close_db(std::move(db));
    }
    EXPECT_GT(n, 2u) << "the power never went during them";
  }
}

// The environment itself: a sync keeps what came before it; the power
// going drops the writes and the growth since, and fails every later change.
TEST(PowerLossEnvTest, DropsWhatCameAfterTheLastSync) {
  PowerLossEnv env;
  const std::string name = ::testing::TempDir() + "/power_loss_env";
  auto file = File::open(name, OpenMode::Truncate, &env);
  ASSERT_TRUE(file);
  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
  ASSERT_TRUE(file->write_at(0, a, 4));
  ASSERT_TRUE(file->sync());
  env.cut_at(FileOp::Write, 3);
  ASSERT_TRUE(file->write_at(2, b, 4));   // over the synced bytes and past them
  ASSERT_TRUE(file->write_at(100, b, 4));
  EXPECT_FALSE(file->write_at(0, b, 4));  // the power goes
  EXPECT_TRUE(env.power_lost());
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->set_size(0));
  ASSERT_TRUE(env.restore_synced());
  EXPECT_FALSE(env.power_lost());
  EXPECT_EQ(file_bytes(name), Bytes(a, a + 4));
}

}  // namespace
}  // namespace morvid
