"""Tavolin: a small native image codec; the module is Tavolin.simpleImage_ext."""

# The source tree keeps the compiled module's sources in a folder of the same
# name. Extending the package path lets an installed build of the module be
# found even when this folder comes first on sys.path (for example when Python
# runs from the repository root), instead of that folder being imported as an
# empty namespace package.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"
