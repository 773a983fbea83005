"""Board-recognition models: picture generator, model definitions, training and export."""

import os

# Where generated training data and checkpoints go unless a command is told otherwise.
CACHE = os.environ.get("ZENTHO_RECOGNITION_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zentho-recognition")
