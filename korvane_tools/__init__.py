"""Command-line tool and Python helpers around korvane and tavrel."""
