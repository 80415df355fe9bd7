import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Logs() {
  return <PlaceholderPage title="Logs" />;
}
