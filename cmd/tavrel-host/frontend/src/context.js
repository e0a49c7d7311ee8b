// What every component of the page reads: the texts (t), the language and
// the host's Info.
import { createContext } from "preact";
import { useContext } from "preact/hooks";

export const PageContext = createContext(null);
export const usePage = () => useContext(PageContext);
