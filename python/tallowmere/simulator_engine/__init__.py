"""The expression engine: evaluator, graph validation, batch orchestration and their shared types."""
