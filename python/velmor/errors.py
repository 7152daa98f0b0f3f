"""The one error type the readers raise."""


class FormatError(ValueError):
    """A file that does not follow the result or dust model format.

    The message is one line naming the file, the line number (1-based) and
    what was expected there.
    """

    def __init__(self, path, line, expected, found=None):
        where = f"{path}, line {line}" if line else str(path)
        message = f"{where}: expected {expected}"
        if found is not None:
            message += f", found {_shorten(found)}"
        super().__init__(message)
        self.path, self.line = path, line


def _shorten(text, limit=40):
    text = repr(text) if isinstance(text, str) else str(text)
    return text if len(text) <= limit else text[:limit - 4] + "...'"
