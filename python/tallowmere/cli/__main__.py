import sys

from tallowmere.cli import main

sys.exit(main())
