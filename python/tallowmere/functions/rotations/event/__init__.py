"""Event rotations: conditional selection and trade position operators."""
