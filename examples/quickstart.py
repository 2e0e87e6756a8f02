"""A first look at Morvid: what the module can do so far."""
import _morvid

print("Morvid", _morvid.version(), "-", _morvid.__doc__)
