"""A dict key that makes a field lookup raise.

A stored key whose hash equals a field's makes the lookup of that field call
the key's __eq__; this one raises Boom while it has shots left.
"""


class Boom(Exception):
    pass


class RaisingKey:
    """A dict key with the hash of `field`; its __eq__ raises Boom once per shot."""

    def __init__(self, field, shots=0):
        self.field = field
        self.shots = shots

    def __hash__(self):
        return hash(self.field)

    def __eq__(self, other):
        if self.shots:
            self.shots -= 1
            raise Boom(self.field)
        return False
