"""Board-recognition models: picture generator, model definitions, training and export."""
