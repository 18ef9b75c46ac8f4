"""python -m korvane_tools: the korvane command."""
import sys

from .commands import main

sys.exit(main())
