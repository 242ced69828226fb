# Type stub of the extension module `zelvar_python`, as the binding defines
# it: every parameter is required (pass None where None is accepted), and
# `self` is positional-only, as the methods' text signatures state. The first
# line of each docstring is the module's own docstring; the rest is what
# editors and type checkers show of the stub only.
from collections.abc import Sequence
from typing import Any, SupportsIndex, final

__all__ = ["ZelvarIndex"]

@final
class ZelvarIndex:
    """Python wrapper for Zelvar Index (read-only)

    A handle on one index folder that a separate indexing program wrote. It
    never writes to the folder. Get one with ZelvarIndex.open(path); the class
    cannot be called or subclassed.

    Every parameter of every method is required, also those that accept
    None: pass None as `limit` for 10 hits, and None for an empty clause
    list.

    Exceptions, the same for every method that takes them:

    - RuntimeError when the engine fails (a file missing, unreadable or
      corrupt). Its text is the operation's prefix followed by the engine's
      error text. The prefixes are "Failed to open index: " (open),
      "Search failed: " (search_term, search_boolean),
      "Failed to get document: " (get_document) and "Reload failed: "
      (reload); for example "Failed to open index: IO error: No such file or
      directory (os error 2)".
    - ValueError "Field '<name>' not found" when a search names a field that
      the index's schema does not have, with the name as passed.
    - TypeError "argument '<parameter>': ..." for an argument of the wrong
      type, and OverflowError for an integer out of range.
    - zelvar_python.InternalFailure for a failure that no engine error
      describes: the engine's runtime, which the first open() starts, could
      not be started. It derives from BaseException, not Exception, so
      `except Exception` does not catch it; it is not a module attribute.
    """

    @staticmethod
    def open(path: str) -> ZelvarIndex:
        """Open an existing index

        `path` is the index folder: its "schema.json", and the segments that
        its "segments.json" lists (none without that file). The schema is
        read once, here: field_names() and the field names of documents stay
        those of this open, also after reload().

        Raises RuntimeError "Failed to open index: <engine error>" when the
        folder or one of its files is missing, unreadable or corrupt, and
        TypeError "argument 'path': ..." when `path` is not a str.
        """
    def num_docs(self, /) -> int:
        """Get the number of documents in the index

        The total over the current segments (modulo 2**32). Document numbers
        run from 0 to num_docs() - 1.
        """
    def num_segments(self, /) -> int:
        """Get the number of segments

        The number of entries of the segment list as of open() or the last
        reload().
        """
    def field_names(self, /) -> list[str]:
        """Get field names

        The names of every field of the schema read by open(), in schema
        order.
        """
    def get_document(self, /, doc_id: SupportsIndex) -> dict[str, Any] | None:
        """Get a document by ID

        `doc_id` is a document number, as the searches return them: an int
        from 0 to 2**32 - 1, numbering the documents of every segment in
        segment-list order.

        Returns the stored document as {field name: value}, or None past the
        last document (a number at or above num_docs()). A value is a str,
        int, float or bytes, a dense vector (list of float), a sparse vector
        ({"indices": [int, ...], "values": [float, ...]}) or a JSON value
        (None, bool, int, float, str, list or dict). The order of the keys is
        not fixed.

        Raises RuntimeError "Failed to get document: <engine error>" when the
        document's store cannot be read, OverflowError for a number below 0
        or above 2**32 - 1, and TypeError "argument 'doc_id': ..." for a value
        that is not an integer.
        """
    def search_term(
        self, /, field: str, term: str, limit: SupportsIndex | None
    ) -> list[tuple[int, float]]:
        """Search the index with a term query

        `field` is the name of a field; `term` is matched as its whole text
        lower-cased, never split into words: "Search Engine" matches only the
        indexed term "search engine". `limit` is the most hits returned, an
        int from 0 up, or None for 10.

        Returns the hits as (document number, BM25 score), best first;
        documents of equal score in ascending document number. A document
        number is what get_document takes.

        Raises ValueError "Field '<field>' not found" when the schema has no
        such field (nothing is searched), RuntimeError "Search failed: <engine
        error>" when a segment's files cannot be read, TypeError "argument
        '<parameter>': ..." for a `field` or `term` that is not a str or a
        `limit` that is not an integer, and OverflowError for a negative or
        too large `limit`.
        """
    def search_boolean(
        self,
        /,
        must: Sequence[tuple[str, str]] | None,
        should: Sequence[tuple[str, str]] | None,
        must_not: Sequence[tuple[str, str]] | None,
        limit: SupportsIndex | None,
    ) -> list[tuple[int, float]]:
        """Search with a boolean query

        Each of `must`, `should` and `must_not` is a list (or other sequence,
        not a str) of clauses, or None for no clause of that kind. A clause
        is a (field, term) pair of str, the term matched as in search_term:
        its whole text lower-cased.

        A document matches when it contains every `must` clause (or, with no
        `must` clause, at least one `should` clause) and no `must_not`
        clause. With neither `must` nor `should` clauses nothing matches. Its
        score is the sum of the BM25 scores of the `must` and `should` clauses
        it contains. `limit` is the most hits returned, or None for 10.

        Returns the hits as (document number, score), best first; documents
        of equal score in ascending document number.

        Raises ValueError "Field '<field>' not found" for the first clause,
        in the order must, should, must_not, whose field the schema does not
        have (nothing is searched), RuntimeError "Search failed: <engine
        error>" when a segment's files cannot be read, TypeError "argument
        '<parameter>': ..." for a value of the wrong type, ValueError
        "expected tuple of length 2, but got tuple of length <n>" for a
        clause of another length, and OverflowError for a negative or too
        large `limit`.
        """
    def reload(self, /) -> None:
        """Reload the index to see new segments

        Reads "segments.json" again and takes the segments it lists, so that
        segments the indexing program wrote since open() or the last reload()
        are searched. The schema is not read again.

        Raises RuntimeError "Reload failed: <engine error>" when the list or
        a listed segment cannot be read; the segments in use until then stay
        in use.
        """
