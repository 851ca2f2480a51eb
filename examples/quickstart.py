"""A tour of tarndb: a small collection of articles with metadata, a batch insert, plain,
text and filtered searches, reads, counts and deletes.

The vectors come from a toy "embedding": each word is hashed into one of 128 dimensions and the
counts are normalised, so articles that share words lie close together under the cosine
metric. A real application would pass a sentence-embedding model as `embedding_fn` instead.
"""
import hashlib
import re

import numpy as np

import tarndb

DIM = 128

ARTICLES = [
    # (title, section, tags, year)
    ("Rust compiler speeds up incremental builds", "tech", ["rust", "compilers"], 2023),
    ("A gentle introduction to vector databases", "tech", ["databases", "search"], 2024),
    ("Why HNSW graphs make nearest neighbour search fast", "tech", ["search", "algorithms"], 2022),
    ("Python 3.13 removes the global interpreter lock, optionally", "tech", ["python"], 2024),
    ("SIMD tricks for faster distance computations", "tech", ["performance", "algorithms"], 2021),
    ("Building a search engine with BM25 and embeddings", "tech", ["search", "nlp"], 2023),
    ("Garbage collection pauses explained", "tech", ["performance", "runtimes"], 2019),
    ("Quantization shrinks vector indexes fourfold", "tech", ["databases", "performance"], 2024),
    ("Local team wins the regional football final", "sport", ["football"], 2023),
    ("Marathon runner breaks the course record in the rain", "sport", ["running"], 2022),
    ("Tennis star returns after a long knee injury", "sport", ["tennis", "injuries"], 2024),
    ("How data analytics changed football scouting", "sport", ["football", "analytics"], 2021),
    ("Cycling federation announces a new mountain stage", "sport", ["cycling"], 2020),
    ("Youth football leagues grow across the country", "sport", ["football"], 2019),
    ("Sourdough bread at home: a weekend guide", "food", ["baking", "bread"], 2020),
    ("The science of a perfect espresso", "food", ["coffee"], 2022),
    ("Fermented vegetables for beginners", "food", ["fermentation"], 2021),
    ("Street food markets reopen in the old town", "food", ["markets", "travel"], 2023),
    ("Coffee prices rise after a poor harvest", "food", ["coffee", "economy"], 2024),
    ("Baking bread with ancient grains", "food", ["baking", "bread"], 2018),
    ("Central bank holds interest rates steady", "economy", ["rates", "banking"], 2024),
    ("Housing market cools as mortgage rates climb", "economy", ["housing", "rates"], 2023),
    ("Small businesses adopt cloud accounting tools", "economy", ["business", "cloud"], 2021),
    ("Electric car sales overtake diesel in the city", "economy", ["cars", "energy"], 2024),
    ("Solar power capacity doubles in five years", "economy", ["energy"], 2022),
    ("Shipping delays ease as ports clear backlogs", "economy", ["trade"], 2022),
    ("Museum opens a wing for modern sculpture", "culture", ["art", "museums"], 2023),
    ("A novelist on writing her first crime thriller", "culture", ["books"], 2021),
    ("Jazz festival returns to the riverside park", "culture", ["music", "festivals"], 2022),
    ("Restored silent films screened with live orchestra", "culture", ["film", "music"], 2020),
    ("Street art tour maps the old town murals", "culture", ["art", "travel"], 2024),
    ("Poetry readings draw crowds to the library", "culture", ["books", "libraries"], 2019),
    ("New telescope images show a distant galaxy cluster", "science", ["astronomy"], 2023),
    ("Researchers map the bread yeast genome", "science", ["genetics", "bread"], 2020),
    ("Glacier melt measured with drones and lasers", "science", ["climate"], 2024),
    ("Machine learning predicts protein structures", "science", ["biology", "search"], 2022),
]


def embed(texts):
    """Hashed bag of words, normalised: one 128-value vector per text."""
    out = np.zeros((len(texts), DIM), dtype=np.float32)
    for row, text in enumerate(texts):
        for word in re.findall(r"[a-z0-9]+", text.lower()):
            bucket = int.from_bytes(hashlib.blake2b(word.encode(), digest_size=4).digest(), "little")
            out[row, bucket % DIM] += 1.0
        norm = np.linalg.norm(out[row])
        if norm > 0:
            out[row] /= norm
    return out


def show(title, hits):
    print(title)
    for h in hits:
        m = h["metadata"]
        print(f"  {h['score']:.3f}  {m['title']}  [{m['section']}, {m['year']}]")
    print()


db = tarndb.open(":memory:", dimensions=DIM, metric="cosine", embedding_fn=embed)

# One batch: ids, vectors and metadata side by side. The interpreter lock is released while
# the store builds its graph, so other Python threads keep running.
ids = [f"article-{i:02d}" for i in range(len(ARTICLES))]
vectors = embed([f"{title} {' '.join(tags)}" for title, _, tags, _ in ARTICLES])
metadatas = [{"title": title, "section": section, "tags": tags, "year": year}
             for title, section, tags, year in ARTICLES]
written = db.set(ids=ids, vectors=vectors, metadatas=metadatas)
print(f"stored {written} articles in a {db.dimensions}-dimensional {db.info()['metric']} index")
print()

# A plain vector search: the nearest neighbours of one stored article.
show("articles like '" + ARTICLES[2][0] + "':", db.search(vectors[2], k=4))

# A text query goes through the embedding function.
show("search 'bread baking at home':", db.search("bread baking at home", k=3))

# Filters: equality, ranges, and logical combinations, evaluated inside the search.
show("'search' in the tech section since 2023:",
     db.search("search", k=3, filter={"section": "tech", "year": {"$gte": 2023}}))
show("football or coffee stories:",
     db.search("football coffee", k=5, filter={"$or": [{"section": "sport", "title": {"$contains": "football"}},
                                            {"title": {"$contains": "Coffee"}}]}))

print("counts:")
print(f"  all articles:            {db.count()}")
print(f"  culture:                 {db.count({'section': 'culture'})}")
print(f"  published before 2021:   {db.count({'year': {'$lt': 2021}})}")
print(f"  economy or science 2024: "
      f"{db.count({'section': {'$in': ['economy', 'science']}, 'year': 2024})}")
print()

# Reads: one record, or several in one call (missing ids come back as None).
record = db.get("article-15")
print(f"get('article-15'): {record['metadata']['title']} "
      f"(vector of {len(record['vector'])} floats, tags {record['metadata']['tags']})")
batch = db.get_batch(["article-00", "no-such-article"])
print(f"get_batch: {[r['metadata']['title'] if r else None for r in batch]}")
print()

# Updates and deletes.
db.update("article-15", metadata={**record["metadata"], "year": 2025})
print(f"after update, article-15 year: {db.get('article-15')['metadata']['year']}")
removed = db.delete(["article-08", "article-09"])
removed += db.delete_by_filter({"year": {"$lte": 2019}})
print(f"deleted {removed} articles; {len(db)} remain")
show("sport after the deletes:", db.search("football match", k=3, filter={"section": "sport"}))
