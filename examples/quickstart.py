"""A first look at tarndb: open an in-memory database and describe it."""
import tarndb

db = tarndb.open(":memory:", dimensions=4, metric="cosine")
print("opened an in-memory database")
