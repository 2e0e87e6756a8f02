"""A first look at Morvid: what the module can do so far."""
import _morvid

print("Morvid", _morvid.version(), "-", _morvid.__doc__)

# Property values: one type name and the matching slot.
for value in (_morvid.PropValue.int(42), _morvid.PropValue.string("Ada"), _morvid.PropValue.vector([0.5, 1.0])):
    print(" ", value, "->", value.value())

# Option objects hold only what was set; the database applies its defaults.
options = _morvid.OpenOptions(create_if_missing=True, sync_mode=_morvid.SyncMode.normal())
options.checkpoint_compression = _morvid.CompressionOptions(enabled=True, compression_type="zstd", level=3)
print(" ", options, options.checkpoint_compression)

# Pages and entries, as the queries hand them out.
page = _morvid.NodePage([1, 2, 3], next_cursor="n:3", has_more=True)
print(" ", page, "ids:", list(page))
print(" ", _morvid.NodeProp(1, _morvid.PropValue.float(0.25)))
