"""A first look at tarndb: open an in-memory database and describe it."""
import tarndb

db = tarndb.open(":memory:", dimensions=4, metric="cosine")

print("opened an in-memory database")
print(f"  dimensions: {db.dimensions}")
print(f"  records:    {len(db)}")
print(f"  ef_search:  {db.ef_search}")
print()
print("info():")
info = db.info()
width = max(len(key) for key in info)
for key, value in info.items():
    print(f"  {key:<{width}}  {value}")
